#pragma once
// OneShot<T>: a value that another thread delivers once (the connection's I/O
// thread, as a rule) and that one waiter takes, either a coroutine, resumed
// through its own executor, or a blocking thread. Work is tracked on the
// coroutine's executor while it waits, so its io_context does not run dry
// under a pending answer.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel_core::remote::sftp {

template <typename T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  // Delivers the value; later calls are ignored.
  void set(T value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      if (value_ || taken_) return;
      value_.emplace(std::move(value));
      wake = std::move(wake_);
      wake_ = nullptr;
      if (blocked_) cv_.notify_all();
    }
    if (wake) wake();
  }

  bool ready() const {
    std::lock_guard lock(m_);
    return value_.has_value();
  }

  // Waits for the value in a coroutine; the value is taken once.
  boost::asio::awaitable<T> get() {
    auto self = this->shared_from_this();
    {
      std::lock_guard lock(m_);
      if (value_) co_return take();
    }
    auto initiate = [self](auto handler) {
      namespace asio = boost::asio;
      auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      auto held = std::make_shared<decltype(handler)>(std::move(handler));
      auto fire = [held, work]() { asio::post(work, [held]() mutable { std::move (*held)(); }); };
      std::unique_lock lock(self->m_);
      if (self->value_) {
        lock.unlock();
        fire();
        return;
      }
      self->wake_ = std::move(fire);
    };
    // Named, not a temporary of the co_await expression: g++ 12 destroys
    // such temporaries twice.
    auto parked = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        initiate, boost::asio::use_awaitable);
    co_await std::move(parked);
    std::lock_guard lock(m_);
    co_return take();
  }

  // Blocks the calling thread until the value is there.
  T wait() {
    std::unique_lock lock(m_);
    ++blocked_;
    cv_.wait(lock, [&] { return value_.has_value(); });
    --blocked_;
    return take();
  }

 private:
  T take() {
    taken_ = true;
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool taken_ = false;
  int blocked_ = 0;  // threads in wait()
  std::function<void()> wake_;
};

}  // namespace korvel_core::remote::sftp
