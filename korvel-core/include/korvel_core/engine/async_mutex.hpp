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
// Include this header only where a lock is taken: it pulls in Asio.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel_core::engine::async_mutex {

class AsyncMutex;

class Guard {
 public:
  Guard() = default;
  ~Guard() { unlock(); }
  Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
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
  explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Blocks the calling thread until the lock is granted. Not for a thread
  // that runs the executor the current holder needs to make progress.
  Guard lock();
  std::optional<Guard> try_lock();

  // Completes with a `Guard` (signature `void(Guard)`), e.g.
  //   Guard g = co_await mutex.async_lock(boost::asio::use_awaitable);
  template <typename Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(Guard)>(
        [this](auto handler) {
          using Handler = decltype(handler);
          struct Granted final : Waiter {
            explicit Granted(Handler h) : handler(std::move(h)) {}
            void grant(Guard guard) override {
              auto ex = boost::asio::get_associated_executor(handler);
              boost::asio::post(ex, [h = std::move(handler), g = std::move(guard)]() mutable {
                std::move(h)(std::move(g));
              });
            }
            Handler handler;
          };
          acquire(std::make_unique<Granted>(std::move(handler)));
        },
        token);
  }

 private:
  friend class Guard;
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void grant(Guard guard) = 0;
  };

  // Grants at once when free, else queues the waiter.
  void acquire(std::unique_ptr<Waiter> waiter);
  void release();

  std::mutex state_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

inline void Guard::unlock() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

}  // namespace korvel_core::engine::async_mutex
