#pragma once
// The main task's one queue of things to react to: tray events, changes of
// the engine's upload status, interrupts (SIGINT, SIGTERM, SIGHUP) and the
// session's 2 s tick. Every source posts into the queue from its own thread
// and the main task takes events out in the order they came, so an event
// already received is never lost because the wait happened to be looking at
// another source.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace korvel_gtk::events {

enum class Event {
  Login,      // tray: sign in
  Logout,     // tray: sign out
  Quit,       // tray: quit
  Closed,     // the tray has gone
  Status,     // the upload status or the server's standing changed
  Interrupt,  // a signal asked the program to end
  Tick,       // the session's tick
  Answered,   // tray: the sign-in asked of it has its answer
};

class Events {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Events(Clock::duration period = std::chrono::seconds(2)) : period_(period) {}
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // From any thread; never blocks. A status change already waiting in the
  // queue absorbs a new one: the reader takes the latest value anyway.
  void post(Event event);

  // The session's tick: the first one at once, then one every period. Ticks
  // that came due while nobody waited are delivered one after another.
  void start_ticks();
  // The session is gone: no more ticks, and the ticks and status changes
  // still queued for it are dropped with it.
  void stop_ticks();

  // The oldest event, waiting for one as long as it takes.
  Event next();
  // The same, but none once `limit` has passed with nothing to take.
  std::optional<Event> next_for(Clock::duration limit);

 private:
  std::optional<Event> take(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until);

  const Clock::duration period_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> queue_;
  std::optional<Clock::time_point> tick_due_;
};

}  // namespace korvel_gtk::events
