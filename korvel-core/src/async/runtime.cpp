// The runtime's threads, spawning, the blocking pool and block_on.

#include "korvel_core/async/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "korvel_core/log.hpp"

namespace korvel_core::async::runtime {
namespace {

constexpr std::string_view log_target = "korvel_core::async::runtime";

// The runtime a thread works for, set for good: a worker's from its start, a
// blocking-pool thread's from its first job.
thread_local const void* runtime_of_thread = nullptr;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

struct Access {
  static boost::asio::thread_pool& pool(const Handle& h) { return *h.pool_; }
  static const void* owner(const Handle& h) { return h.owner_; }
};

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking)
      : io(static_cast<int>(workers)), pool(blocking), blocking(blocking) {}

  // Declared before the pool: the pool's pending jobs hold tasks whose
  // frames may own timers of the io_context, so the pool goes first.
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  boost::asio::thread_pool pool;
  std::size_t blocking;
};

Runtime::Runtime(Options options) {
  // The workers only run tasks, which hand file and CPU work to the blocking
  // pool: a few are enough, and every idle one more is woken for nothing.
  std::size_t workers = options.workers ? options.workers : std::clamp<std::size_t>(cores() / 2, 2, 4);
  std::size_t blocking = options.blocking ? options.blocking : std::max<std::size_t>(cores(), 4);
  impl_ = std::make_unique<Impl>(workers, blocking);
  impl_->guard.emplace(impl_->io.get_executor());
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([io = &impl_->io, owner = impl_.get()] {
      runtime_of_thread = owner;
      name_thread("korvel-rt");
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          // Tasks keep their exceptions; only a plain handler gets here.
          KLOG_ERROR("runtime handler failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  if (runtime_of_thread == impl_.get()) {
    // Joining its own thread could never finish.
    KLOG_ERROR("the runtime was dropped on one of its own threads");
    std::abort();
  }
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->pool.stop();
  impl_->pool.join();
}

Handle Runtime::handle() const { return Handle(&impl_->io, &impl_->pool, impl_.get()); }
std::size_t Runtime::workers() const { return impl_->workers.size(); }
std::size_t Runtime::blocking_threads() const { return impl_->blocking; }

bool on_runtime_thread() { return runtime_of_thread != nullptr; }

void spawn(const Handle& rt, Task<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(rt.io()), std::move(task), [](std::exception_ptr e) {
    if (e) KLOG_ERROR("task failed: {}", detail::describe(e));
  });
}

namespace detail {

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

struct RunOnPool {
  boost::asio::thread_pool* pool;
  const void* owner;

  template <typename Handler>
  void operator()(Handler handler, std::unique_ptr<Job> job) const {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(*pool, [handler = std::move(handler), job = std::move(job), work = std::move(work),
                              owner = owner]() mutable {
      if (!runtime_of_thread) {
        runtime_of_thread = owner;
        name_thread("korvel-blocking");
      }
      std::exception_ptr failure;
      try {
        job->run();
      } catch (...) {
        failure = std::current_exception();
      }
      job.reset();
      // Resume the caller on its own executor, never on the pool.
      auto ex = work.get_executor();
      boost::asio::post(ex, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
      work.reset();
    });
  }
};

}  // namespace

// Not a coroutine itself: g++ 12 destroys an aggregate temporary in a
// co_await operand twice, and the initiation would be one.
Task<void> on_blocking_pool(const Handle& rt, std::unique_ptr<Job> job) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      RunOnPool{&Access::pool(rt), Access::owner(rt)}, boost::asio::use_awaitable, std::move(job));
}

Expected<void, IoError> block_on(const Handle& rt, Task<void> task) {
  if (runtime_of_thread) {
    KLOG_ERROR("block_on called on a runtime thread");
    return unexpected(IoError::with_text(EDEADLK, "block_on called on a runtime thread"));
  }
  // Held by the completion alone: a task the runtime drops breaks it.
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  auto ended = done->get_future();
  boost::asio::co_spawn(boost::asio::make_strand(rt.io()), std::move(task),
                        [done = std::move(done)](std::exception_ptr e) { done->set_value(e); });
  try {
    if (auto failure = ended.get()) return unexpected(IoError::with_text(EIO, "task failed: " + describe(failure)));
    return {};
  } catch (const std::future_error&) {
    // The runtime shut down and destroyed the task unfinished.
    return unexpected(IoError::with_text(EIO, "runtime stopped"));
  }
}

}  // namespace detail
}  // namespace korvel_core::async::runtime
