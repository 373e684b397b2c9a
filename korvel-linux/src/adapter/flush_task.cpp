// The deletion flush task on the runtime.

#include "flush_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"

namespace korvel_linux::adapter {
namespace {

constexpr std::string_view log_target = "korvel_linux::adapter";

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;

// Each round sleeps `quiet_period`, then holds the engine only if it still exists. It works on the
// queue under the shared deletes lock. `wake` hands over folders only once deletes have been
// quiet. If the file write fails, the queue is kept, so those folders are handed over again next
// round.
async::runtime::Task<void> flush_task(std::weak_ptr<engine::Engine> weak, std::shared_ptr<SharedDeletes> deletes) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(deletes::quiet_period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::shared_ptr<engine::Engine> held = weak.lock();
    if (!held) co_return;
    auto guard = co_await deletes->lock->async_lock(boost::asio::use_awaitable);
    const engine::fs::Fs fs(held);
    auto flushed = deletes->queue.wake([&](const RelPath& dir) { fs.delete_(dir, true); });
    if (!flushed) KLOG_ERROR("flush directory deletes: {}", flushed.error());
  }
}

}  // namespace

// The task is detached: nothing waits for it, and it stops by itself after the engine is gone.
void spawn_flush_task(const async::runtime::Handle& runtime, std::weak_ptr<engine::Engine> engine,
                      std::shared_ptr<SharedDeletes> deletes) {
  async::runtime::spawn(runtime, flush_task(std::move(engine), std::move(deletes)));
}

}  // namespace korvel_linux::adapter
