#pragma once
// A one-shot reply: one value from one sender to one receiver. A sender
// dropped without sending closes it, and the receiver sees that; a value sent
// to a receiver that is gone is dropped.
//
// The sender may be on any thread (a runtime task, or an SSH connection's own
// I/O thread). The receiver waits either in a coroutine, resumed through its
// own executor, or, on a thread that is not the runtime's, blocking. A
// coroutine's wait counts as work of its executor, so an io_context that runs
// only while it has work does not run dry under a pending reply.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "korvel_core/async/notify.hpp"

namespace korvel_core::async::oneshot {

using notify::Notify;

namespace detail {
template <typename T>
struct Shared {
  std::mutex mutex;
  std::optional<T> value;
  bool sender = true;
  bool receiver = true;
  Notify notify;                // wakes a waiting coroutine
  std::condition_variable woken;  // wakes a blocked thread

  void wake() {
    notify.notify();
    woken.notify_all();
  }
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel();

template <typename T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  Sender(const Sender&) = delete;
  ~Sender() { close(); }

  // Delivers the value; false when the receiver is gone (the value is dropped).
  bool send(T value) && {
    auto shared = std::move(shared_);
    {
      std::lock_guard g(shared->mutex);
      shared->sender = false;
      if (!shared->receiver) return false;
      shared->value.emplace(std::move(value));
    }
    shared->wake();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void close() {
    if (!shared_) return;
    {
      std::lock_guard g(shared_->mutex);
      shared_->sender = false;
    }
    shared_->wake();
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::optional<T> dropped;
    std::lock_guard g(shared_->mutex);
    shared_->receiver = false;
    dropped.swap(shared_->value);
  }

  // The value when it has arrived.
  std::optional<T> try_take() {
    std::lock_guard g(shared_->mutex);
    return std::exchange(shared_->value, std::nullopt);
  }
  // A value waits to be taken.
  bool ready() const {
    std::lock_guard g(shared_->mutex);
    return shared_->value.has_value();
  }
  // The sender is gone without a value still to take.
  bool closed() const {
    std::lock_guard g(shared_->mutex);
    return !shared_->sender && !shared_->value;
  }
  // Waits for the value; none when the sender was dropped without one.
  boost::asio::awaitable<std::optional<T>> wait() {
    const auto work = boost::asio::prefer(co_await boost::asio::this_coro::executor,
                                          boost::asio::execution::outstanding_work.tracked);
    for (;;) {
      {
        std::lock_guard g(shared_->mutex);
        if (shared_->value) co_return std::exchange(shared_->value, std::nullopt);
        if (!shared_->sender) co_return std::nullopt;
      }
      co_await shared_->notify.wait();
    }
  }
  // The same, blocking the calling thread; never on a runtime thread, whose
  // blocking could hold up the very task that is to send.
  std::optional<T> wait_blocking() {
    std::unique_lock g(shared_->mutex);
    shared_->woken.wait(g, [&] { return shared_->value || !shared_->sender; });
    return std::exchange(shared_->value, std::nullopt);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace korvel_core::async::oneshot
