#pragma once
// A mutual-exclusion lock that coroutines on an Asio executor can await
// without blocking their thread, and that plain threads (the mount's workers)
// can lock blocking. Waiters are served first come, first served: an unlock
// hands the lock straight to the oldest waiter, so no one can overtake it.
//
// The lock is held by a `Guard`; dropping the guard unlocks. A coroutine that
// is granted the lock is resumed through its own executor, never inside the
// code that unlocked. If the grant can never be delivered (its executor shut
// down), the guard it carried is destroyed and the lock passes on.
//
// A wait can be cancelled through the handler's cancellation slot (a time-out
// raced against it, a cancelled task): a waiter still in the queue leaves it
// and completes with `operation_aborted`; one already granted keeps its grant.
// Either way the lock is neither taken behind anyone's back nor lost.
// As for Asio's own operations, the signal must be emitted on the waiter's
// strand (a time-out raced against the wait on a thread pool needs one).
//
// Include this header only where a lock is taken: it pulls in Asio.

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel_core::async::mutex {

class AsyncMutex;

class Guard {
 public:
  Guard() = default;
  ~Guard() { unlock(); }
  Guard(Guard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), keep_(std::move(other.keep_)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
      keep_ = std::move(other.keep_);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool owns_lock() const { return mutex_ != nullptr; }
  // Unlocks now rather than at the end of the guard's life.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit Guard(AsyncMutex* mutex);
  AsyncMutex* mutex_ = nullptr;
  // A mutex owned by a shared_ptr (a transfer gate) lives at least as long
  // as its lock is held, so nobody holding the lock needs its own reference,
  // and a map that drops unreferenced gates never drops a locked one.
  std::shared_ptr<const void> keep_;
};

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Blocks the calling thread until the lock is granted. Not for a thread
  // that runs the executor the current holder needs to make progress.
  Guard lock();
  std::optional<Guard> try_lock();

  // Completes with a `Guard` (signature `void(error_code, Guard)`; the error
  // is `operation_aborted` for a cancelled wait), e.g.
  //   Guard g = co_await mutex.async_lock(boost::asio::use_awaitable);
  template <typename Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        [this](auto handler) {
          using Handler = decltype(handler);
          struct Pending final : Waiter {
            explicit Pending(Handler h) : handler(std::move(h)) {}
            void complete(boost::system::error_code ec, Guard guard) override {
              auto ex = boost::asio::get_associated_executor(handler);
              boost::asio::post(ex, [h = std::move(handler), ec, g = std::move(guard)]() mutable {
                std::move(h)(ec, std::move(g));
              });
            }
            Handler handler;
          };
          auto waiter = std::make_unique<Pending>(std::move(handler));
          auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler);
          if (slot.is_connected()) {
            // The slot's handler outlives the wait: it finds its waiter by
            // key under the queue's lock, so a late signal does nothing.
            waiter->key = impl_->next_key.fetch_add(1, std::memory_order_relaxed);
            slot.template emplace<Cancel>(std::weak_ptr<Impl>(impl_), waiter->key);
          }
          acquire(std::move(waiter));
        },
        token);
  }

 private:
  friend class Guard;
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec, Guard guard) = 0;
    std::uint64_t key = 0;  // 0: the wait cannot be cancelled
  };
  struct Impl {
    std::mutex state;
    bool locked = false;
    std::deque<std::unique_ptr<Waiter>> waiters;
    std::atomic<std::uint64_t> next_key{1};
  };
  struct Cancel {
    std::weak_ptr<Impl> impl;
    std::uint64_t key;
    void operator()(boost::asio::cancellation_type type);
  };

  // Grants at once when free, else queues the waiter.
  void acquire(std::unique_ptr<Waiter> waiter);
  void release();

  std::shared_ptr<Impl> impl_ = std::make_shared<Impl>();
};

inline Guard::Guard(AsyncMutex* mutex) : mutex_(mutex), keep_(mutex->weak_from_this().lock()) {}

inline void Guard::unlock() {
  if (auto* m = std::exchange(mutex_, nullptr)) {
    m->release();
    keep_.reset();
  }
}

}  // namespace korvel_core::async::mutex
