// The wake-up signal: a permit, a queue of waiting tasks and their cancellation.

#include "korvel_core/async/notify.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <mutex>

#include "async/cancel_waiter.hpp"

namespace korvel_core::async::notify {

namespace {
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(boost::system::error_code ec) = 0;
  std::uint64_t key = 0;  // 0: the wait cannot be cancelled
};
}  // namespace

struct Notify::Impl {
  std::mutex mutex;
  bool permit = false;
  std::deque<std::unique_ptr<Waiter>> waiters;
  std::uint64_t next_key = 1;
};

namespace {

// Lives in the waiter's cancellation slot, possibly longer than the wait:
// it finds its waiter by key, so a late signal does nothing.
struct Cancel {
  std::weak_ptr<Notify::Impl> impl;
  std::uint64_t key;

  void operator()(boost::asio::cancellation_type type) {
    if (!cancel_waiter::honoured(type)) return;
    auto shared = impl.lock();
    if (!shared) return;
    auto gone = cancel_waiter::take(shared->mutex, shared->waiters, key);
    if (!gone) return;  // already woken
    gone->complete(boost::asio::error::operation_aborted);
  }
};

}  // namespace

Notify::Notify() : impl_(std::make_shared<Impl>()) {}

void Notify::notify() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard g(impl_->mutex);
    if (impl_->waiters.empty()) {
      impl_->permit = true;
      return;
    }
    next = std::move(impl_->waiters.front());
    impl_->waiters.pop_front();
  }
  next->complete({});
}

bool Notify::try_take() {
  std::lock_guard g(impl_->mutex);
  return std::exchange(impl_->permit, false);
}

namespace {

struct Initiate {
  std::shared_ptr<Notify::Impl> impl;

  template <typename Handler>
  void operator()(Handler handler) const {
    struct Pending final : Waiter {
      explicit Pending(Handler h) : handler(std::move(h)) {}
      void complete(boost::system::error_code ec) override {
        // Resumes the task through its own executor, never inside notify().
        // The post counts as work until it has returned: the notifier may be
        // a thread of its own (an SSH connection's I/O thread), and once the
        // task ran to its end the executor's io_context could otherwise stop
        // and be destroyed while that thread is still inside the post.
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      }
      Handler handler;
    };
    auto waiter = std::make_unique<Pending>(std::move(handler));
    {
      std::lock_guard g(impl->mutex);
      if (!std::exchange(impl->permit, false)) {
        auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler);
        if (slot.is_connected()) {
          waiter->key = impl->next_key++;
          slot.template emplace<Cancel>(std::weak_ptr<Notify::Impl>(impl), waiter->key);
        }
        impl->waiters.push_back(std::move(waiter));
        return;
      }
    }
    waiter->complete({});
  }
};

}  // namespace

// Not a coroutine itself: g++ 12 destroys an aggregate or capturing-lambda
// temporary in a co_await operand twice, and the initiation would be one.
boost::asio::awaitable<void> Notify::wait() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      Initiate{impl_}, boost::asio::use_awaitable);
}

}  // namespace korvel_core::async::notify
