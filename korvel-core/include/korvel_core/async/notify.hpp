#pragma once
// Notify: the wake-up signal the runtime's other primitives are built on. A
// notification wakes the oldest waiting task; with nobody waiting it leaves
// one permit, so the next wait returns at once and no wake-up is ever lost.
// Several notifications before a wait leave a single permit.
//
// Several sources may share one Notify, so that one task can wait for
// whichever of them moves first and then look at each (the scheduler waits
// this way for its messages, its tasks and its timer).
//
// A wait is cancelled through the awaiting task's cancellation (a time-out
// raced against it, a cancelled task): it leaves the queue and the task sees
// `operation_aborted`. A notification is never spent on a cancelled waiter.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace korvel_core::async::notify {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter, or leaves the permit. Never blocks; any thread.
  void notify();
  // Completes on the next notification, or at once when a permit is left
  // (taking it). The task resumes on its own executor.
  boost::asio::awaitable<void> wait();
  // Takes the permit when one is left.
  bool try_take();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvel_core::async::notify
