/*
 * A mutex whose waiters are objects completed with a `Guard` instead of blocked threads. `acquire`
 * either grants at once or queues the waiter, and `release` passes the lock straight to the oldest
 * waiter, so `locked` stays true across the handover. `Cancel` takes a still-queued waiter out and
 * completes it with operation_aborted and an empty `Guard`, and `lock` waits on a promise for the
 * same completion.
 */
#include "korvel_core/engine/async_mutex.hpp"

#include <algorithm>
#include <future>

namespace korvel_core::engine::async_mutex {

Guard AsyncMutex::lock() {
  struct Blocked final : Waiter {
    void complete(boost::system::error_code, Guard guard) override { granted.set_value(std::move(guard)); }
    std::promise<Guard> granted;
  };
  auto waiter = std::make_unique<Blocked>();
  auto granted = waiter->granted.get_future();
  acquire(std::move(waiter));
  // Returns once `acquire`, or a later `release`, completes the waiter with its `Guard`.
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
  // The waiter is completed after `state` is unlocked, so its completion may lock or release this
  // mutex again without deadlocking on `state`.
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
  // Leaving the queue has no side effect, so every kind of cancellation is
  // honoured.
  if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
               boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
    return;
  // The state is held weakly: once the mutex is gone there is no queue left to leave.
  auto shared = impl.lock();
  if (!shared) return;
  std::unique_ptr<Waiter> gone;
  {
    std::lock_guard g(shared->state);
    auto it = std::find_if(shared->waiters.begin(), shared->waiters.end(),
                           [&](const auto& w) { return w->key == key; });
    // Already granted: the grant stands and its guard unlocks as usual.
    if (it == shared->waiters.end()) return;
    gone = std::move(*it);
    shared->waiters.erase(it);
  }
  gone->complete(boost::asio::error::operation_aborted, Guard());
}

}  // namespace korvel_core::engine::async_mutex
