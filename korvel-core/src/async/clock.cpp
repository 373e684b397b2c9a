/*
 * Serves one shared steady-clock instance, created on the first call to steady() and handed to
 * every later caller.
 */
#include "korvel_core/async/clock.hpp"

namespace korvel_core::async::clock {
namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> steady() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace korvel_core::async::clock
