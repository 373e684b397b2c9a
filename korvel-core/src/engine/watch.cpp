// The remote change watch task.

#include "korvel_core/engine/watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "engine/async_names.hpp"
#include "korvel_core/async/channel.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine {
namespace {

constexpr std::string_view log_target = "korvel_core::engine";

using Clock = std::chrono::steady_clock;
using remote::quorvanta::WatchEvent;
using remote::quorvanta::WatchStream;
using Next = Expected<std::optional<WatchEvent>, remote::error::Error>;

// Reads the stream into the channel until it ends or fails (the last item
// says which), so that the batching loop can wait for the next event and
// its deadline at once without ever abandoning a read halfway.
runtime::Task<void> pump(WatchStream stream, async::channel::Sender<Next> out) {
  // Each read is sent on before the loop checks for the end, so the receiver also gets the final
  // error or end-of-stream item, and that item is how it knows nothing more will follow.
  for (;;) {
    auto next = stream.next();
    Next item = co_await std::move(next);
    const bool last = !item || !*item;
    out.send(std::move(item));
    if (last) co_return;
  }
}

runtime::Task<void> sleep_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// The explicit length of 3 puts the NUL into the set; built from the literal alone, the view would
// end at the NUL. An id holding CR, LF or NUL is refused.
bool usable_event_id(std::string_view id) {
  return id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A connection that lasted at least `long_connection` starts the delay over. Otherwise the current
// delay is returned and the next one doubles, up to the cap: with a first back-off of 1 s and a
// cap of 8 s, the waits run 1, 2, 4, 8, 8 s.
std::chrono::milliseconds Backoff::next(Clock::duration lasted) {
  if (lasted >= pacing_.long_connection) delay_ = pacing_.first_backoff;
  auto wait = delay_;
  delay_ = std::min(delay_ * 2, pacing_.max_backoff);
  return wait;
}

// Reconnects forever. Each open passes the last usable event id, and `started` measures how long
// the connection lived so the back-off can tell a long one from a quick failure.
runtime::Task<void> watch(runtime::Handle rt, std::shared_ptr<const remote::Remote> remote, ChangeCallback on_change,
                          Pacing pacing) {
  Backoff backoff(pacing);
  std::optional<std::string> last_id;
  auto executor = co_await boost::asio::this_coro::executor;

  for (;;) {
    const auto started = Clock::now();
    RemoteChanges batch;
    std::optional<Clock::time_point> deadline;
    auto hand_over = [&] {
      deadline.reset();
      on_change(std::exchange(batch, RemoteChanges{}));
    };

    auto open = remote->watch(last_id);
    auto opened = co_await std::move(open);
    if (!opened) {
      KLOG_DEBUG("watch unavailable: {}", opened.error());
    } else {
      // The channel and the deadline timer ring the same bell, so a single wait wakes on either a
      // new item or the end of the batching window.
      auto bell = std::make_shared<async::notify::Notify>();
      auto [tx, rx] = async::channel::unbounded<Next>(bell);
      auto reader = async::task::spawn(rt, pump(std::move(*opened), std::move(tx)));
      boost::asio::steady_timer timer(executor);
      bool serving = true;
      while (serving) {
        if (auto item = rx.try_recv()) {
          if (!*item) {
            KLOG_DEBUG("watch disconnected: {}", item->error());
            serving = false;
          } else if (!**item) {
            serving = false;  // the stream ended
          } else {
            WatchEvent& event = ***item;
            if (event.id) {
              // An empty id clears the remembered one, so the next open carries no id.
              if (event.id->empty()) {
                last_id.reset();
              } else if (usable_event_id(*event.id)) {
                last_id = std::move(event.id);
              } else {
                KLOG_WARN("watch: refusing the event id {:?}", *event.id);
              }
            }
            if (event.message) {
              batch.add(std::move(*event.message));
              // The window is counted from the first event of a batch. A batch that reaches
              // `batch_limit` is handed over at once.
              if (!batch.empty()) {
                if (!deadline) deadline = Clock::now() + pacing.window;
                if (batch.size() >= pacing.batch_limit) hand_over();
              }
            }
          }
          continue;
        }
        // Reached only once nothing is queued, so every item, the final one included, has been
        // handled.
        if (rx.closed()) break;
        if (deadline && Clock::now() >= *deadline) {
          hand_over();
          continue;
        }
        // The timer callback holds the bell by shared pointer. After `cancel` it gets an error
        // code and does not ring.
        if (deadline) {
          timer.expires_at(*deadline);
          timer.async_wait([bell](boost::system::error_code ec) {
            if (!ec) bell->notify();
          });
        }
        co_await bell->wait();
        timer.cancel();
      }
      // The stream and its response go here, before the wait.
    }
    // Changes still held are delivered before the back-off sleep so the sleep does not delay them.
    if (!batch.empty()) hand_over();
    auto wait = sleep_for(backoff.next(Clock::now() - started));
    co_await std::move(wait);
  }
}

Watch::Watch(runtime::Handle rt, std::shared_ptr<const remote::Remote> remote, ChangeCallback on_change,
             Pacing pacing)
    : task_(async::task::spawn(rt, watch(rt, std::move(remote), std::move(on_change), pacing))) {}

}  // namespace korvel_core::engine
