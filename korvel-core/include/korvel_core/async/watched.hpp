#pragma once
// A watched value: one sender publishes, any number of receivers read the
// latest value or wait for the next change. A value equal to the current one
// is not published, so receivers wake only for real changes. When the sender
// is gone, receivers see it closed and keep reading the last value.
//
// Each receiver remembers which version it has seen; a copy starts with the
// same memory. A new receiver has seen the value current when it was made.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "korvel_core/async/notify.hpp"

namespace korvel_core::async::watched {

using notify::Notify;

namespace detail {
template <typename T>
struct Shared {
  explicit Shared(T value) : value(std::move(value)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<Notify>> receivers;

  // The receivers to wake, pruned of those gone; called under the lock.
  std::vector<std::shared_ptr<Notify>> live() {
    std::vector<std::shared_ptr<Notify>> out;
    out.reserve(receivers.size());
    std::erase_if(receivers, [&](const std::weak_ptr<Notify>& w) {
      auto n = w.lock();
      if (!n) return true;
      out.push_back(std::move(n));
      return false;
    });
    return out;
  }
};
}  // namespace detail

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver& other) : Receiver(other.shared_, other.seen_) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    std::swap(notify_, other.notify_);
    return *this;
  }

  // The current value (the last one, once the sender is gone).
  T get() const {
    std::lock_guard g(shared_->mutex);
    return shared_->value;
  }
  // The current value, which this receiver has now seen.
  T get_and_update() {
    std::lock_guard g(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  // A value this receiver has not seen was published.
  bool has_changed() const {
    std::lock_guard g(shared_->mutex);
    return shared_->version != seen_;
  }
  bool sender_gone() const {
    std::lock_guard g(shared_->mutex);
    return shared_->closed;
  }
  // Waits until a value this receiver has not seen is there and marks it
  // seen: true. False when the sender is gone with nothing new.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard g(shared_->mutex);
        if (shared_->version != seen_) {
          seen_ = shared_->version;
          co_return true;
        }
        if (shared_->closed) co_return false;
      }
      co_await notify_->wait();
    }
  }

 private:
  template <typename U>
  friend class Sender;
  Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen), notify_(std::make_shared<Notify>()) {
    std::lock_guard g(shared_->mutex);
    std::erase_if(shared_->receivers, [](const std::weak_ptr<Notify>& w) { return w.expired(); });
    shared_->receivers.push_back(notify_);
  }
  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_;
  std::shared_ptr<Notify> notify_;
};

template <typename T>
class Sender {
 public:
  explicit Sender(T initial) : shared_(std::make_shared<detail::Shared<T>>(std::move(initial))) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  Sender(const Sender&) = delete;
  ~Sender() {
    if (!shared_) return;
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard g(shared_->mutex);
      shared_->closed = true;
      wake = shared_->live();
    }
    for (auto& n : wake) n->notify();
  }

  // Publishes the value unless it equals the current one; true when published.
  bool send(T value) {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard g(shared_->mutex);
      if (shared_->value == value) return false;
      shared_->value = std::move(value);
      ++shared_->version;
      wake = shared_->live();
    }
    for (auto& n : wake) n->notify();
    return true;
  }
  T get() const {
    std::lock_guard g(shared_->mutex);
    return shared_->value;
  }
  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::uint64_t seen;
    {
      std::lock_guard g(shared_->mutex);
      seen = shared_->version;
    }
    return Receiver<T>(shared_, seen);
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A new watched value holding `initial`, and its first receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  Sender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace korvel_core::async::watched
