/*
 * Grants the asynchronous mutex in arrival order: a free lock goes straight to the caller, a held
 * one queues the waiter, and release passes the lock to the oldest waiter without ever unlocking
 * in between. A cancelled waiter leaves the queue unless it was already granted.
 */
#include "korvel_core/async/mutex.hpp"

#include <algorithm>
#include <future>

#include "async/cancel_waiter.hpp"

namespace korvel_core::async::mutex {

Guard AsyncMutex::lock() {
  struct Blocked final : Waiter {
    void complete(boost::system::error_code, Guard guard) override { granted.set_value(std::move(guard)); }
    std::promise<Guard> granted;
  };
  auto waiter = std::make_unique<Blocked>();
  // Blocks the calling thread until the grant, which may come from whichever thread releases the
  // lock.
  auto granted = waiter->granted.get_future();
  acquire(std::move(waiter));
  return granted.get();
}

std::optional<Guard> AsyncMutex::try_lock() {
  std::lock_guard g(impl_->state);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

void AsyncMutex::acquire(std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard g(impl_->state);
    if (impl_->locked) {
      impl_->waiters.push_back(std::move(waiter));
      return;
    }
    impl_->locked = true;
  }
  // Completed outside the state mutex, so a completion that releases or locks again cannot
  // deadlock on it.
  waiter->complete({}, Guard(this));
}

void AsyncMutex::release() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard g(impl_->state);
    if (impl_->waiters.empty()) {
      impl_->locked = false;
      return;
    }
    // The lock stays taken and passes to the oldest waiter directly.
    next = std::move(impl_->waiters.front());
    impl_->waiters.pop_front();
  }
  next->complete({}, Guard(this));
}

void AsyncMutex::Cancel::operator()(boost::asio::cancellation_type type) {
  if (!cancel_waiter::honoured(type)) return;
  auto shared = impl.lock();
  if (!shared) return;
  // Already granted: the grant stands and its guard unlocks as usual.
  auto gone = cancel_waiter::take(shared->state, shared->waiters, key);
  if (!gone) return;
  gone->complete(boost::asio::error::operation_aborted, Guard());
}

}  // namespace korvel_core::async::mutex
