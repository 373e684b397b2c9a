#pragma once
// An unbounded first-in first-out channel with many senders and one
// receiver. Sending never blocks and never fails loudly: with the receiver
// gone the item is dropped on the spot. The channel closes when the last
// sender is gone; the receiver still takes what was queued before, then
// sees it closed. Dropping the receiver drops everything still queued.
//
// The receiver is woken through a `Notify`; given one shared with other
// sources, its owner waits on that and polls with `try_recv`.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "korvel_core/async/notify.hpp"

namespace korvel_core::async::channel {

using notify::Notify;

namespace detail {
template <typename T>
struct Shared {
  explicit Shared(std::shared_ptr<Notify> bell) : bell(std::move(bell)) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver = true;
  std::shared_ptr<Notify> bell;
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

// A new channel; its receiver is woken through `bell`.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded(std::shared_ptr<Notify> bell = std::make_shared<Notify>());

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard g(shared_->mutex);
    ++shared_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (!shared_) return;
    bool closed;
    {
      std::lock_guard g(shared_->mutex);
      closed = --shared_->senders == 0;
    }
    if (closed) shared_->bell->notify();
  }

  // Queues the item; false when the receiver is gone (the item is dropped).
  bool send(T item) const {
    {
      std::lock_guard g(shared_->mutex);
      if (!shared_->receiver) return false;  // the item goes with this frame, outside the lock
      shared_->queue.push_back(std::move(item));
    }
    shared_->bell->notify();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded(std::shared_ptr<Notify>);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;  // a receiver of nothing: always closed
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::lock_guard g(shared_->mutex);
    shared_->receiver = false;
    dropped.swap(shared_->queue);
    // `dropped` goes after the lock (declared before the guard).
  }

  // The oldest queued item, if any.
  std::optional<T> try_recv() {
    if (!shared_) return std::nullopt;
    std::lock_guard g(shared_->mutex);
    if (shared_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    return item;
  }
  // Every sender is gone and nothing is left to take.
  bool closed() const {
    if (!shared_) return true;
    std::lock_guard g(shared_->mutex);
    return shared_->senders == 0 && shared_->queue.empty();
  }
  // Something to take, or closed: the next `try_recv` or `closed` answers.
  bool ready() const {
    if (!shared_) return true;
    std::lock_guard g(shared_->mutex);
    return !shared_->queue.empty() || shared_->senders == 0;
  }
  // The next item; none once the channel is closed. Only for a receiver
  // with a Notify of its own.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (closed()) co_return std::nullopt;
      co_await shared_->bell->wait();
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded(std::shared_ptr<Notify>);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded(std::shared_ptr<Notify> bell) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(bell));
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace korvel_core::async::channel
