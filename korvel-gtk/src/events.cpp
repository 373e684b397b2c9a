/*
 * A thread-safe event queue guarded by one mutex and one condition variable. It also carries a
 * periodic tick that no thread produces: `take` adds it when its time has come. At most one
 * `Status` waits in the queue at a time. `stop_ticks` ends the ticks and drops any `Tick` or
 * `Status` still waiting.
 */
#include "korvel_gtk/events.hpp"

#include <algorithm>

namespace korvel_gtk::events {

void Events::post(Event event) {
  {
    std::lock_guard g(mutex_);
    // A `Status` already waiting absorbs the new one, so a burst of status changes yields one
    // event.
    if (event == Event::Status && std::find(queue_.begin(), queue_.end(), Event::Status) != queue_.end()) return;
    queue_.push_back(event);
  }
  ready_.notify_one();
}

void Events::start_ticks() {
  {
    std::lock_guard g(mutex_);
    // The first tick is due at once.
    tick_due_ = Clock::now();
  }
  ready_.notify_one();
}

void Events::stop_ticks() {
  std::lock_guard g(mutex_);
  tick_due_.reset();
  std::erase_if(queue_, [](Event e) { return e == Event::Tick || e == Event::Status; });
}

Event Events::next() {
  std::unique_lock lock(mutex_);
  // With no deadline `take` returns only with an event, so the dereference always has a value.
  return *take(lock, std::nullopt);
}

std::optional<Event> Events::next_for(Clock::duration limit) {
  std::unique_lock lock(mutex_);
  return take(lock, Clock::now() + limit);
}

std::optional<Event> Events::take(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until) {
  for (;;) {
    const auto now = Clock::now();
    // A due tick joins the queue behind what came before it.
    if (tick_due_ && *tick_due_ <= now) {
      // One tick is added per pass. A reader that falls behind catches up one tick per call: with
      // a 2 s period, a tick due at 0 and a reader at 5 gets three ticks (0, 2, 4) at once, then
      // waits until 6.
      queue_.push_back(Event::Tick);
      *tick_due_ += period_;
    }
    if (!queue_.empty()) {
      const Event e = queue_.front();
      queue_.pop_front();
      return e;
    }
    // The deadline is checked only after the queue, so a `limit` of zero still returns an event
    // that is waiting.
    if (until && *until <= now) return std::nullopt;
    std::optional<Clock::time_point> wake = until;
    // Sleeps until the earlier of the deadline and the next tick. An early or spurious wake-up
    // only repeats the loop.
    if (tick_due_ && (!wake || *tick_due_ < *wake)) wake = tick_due_;
    if (wake)
      ready_.wait_until(lock, *wake);
    else
      ready_.wait(lock);
  }
}

}  // namespace korvel_gtk::events
