#pragma once
// The monotonic clock the sync state reads for debounce, holds, back-off and
// scheduling. Injectable, so tests and benchmarks drive time by hand.

#include <atomic>
#include <chrono>
#include <memory>

namespace korvel_core::async::clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The system's steady clock, shared.
std::shared_ptr<const Clock> steady();

// A clock that stands still until it is moved; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1))
      : ticks_(start.time_since_epoch().count()) {}

  Instant now() const override { return Instant(Duration(ticks_.load(std::memory_order_acquire))); }
  void advance(Duration by) { ticks_.fetch_add(by.count(), std::memory_order_acq_rel); }
  void set(Instant at) { ticks_.store(at.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<Duration::rep> ticks_;
};

}  // namespace korvel_core::async::clock
