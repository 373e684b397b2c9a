#include "korvel_core/engine/async_mutex.hpp"

#include <future>

namespace korvel_core::engine::async_mutex {

Guard AsyncMutex::lock() {
  struct Blocked final : Waiter {
    void grant(Guard guard) override { granted.set_value(std::move(guard)); }
    std::promise<Guard> granted;
  };
  auto waiter = std::make_unique<Blocked>();
  auto granted = waiter->granted.get_future();
  acquire(std::move(waiter));
  return granted.get();
}

std::optional<Guard> AsyncMutex::try_lock() {
  std::lock_guard g(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::acquire(std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard g(state_);
    if (locked_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  waiter->grant(Guard(this));
}

void AsyncMutex::release() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard g(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken and passes to the oldest waiter directly.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->grant(Guard(this));
}

}  // namespace korvel_core::engine::async_mutex
