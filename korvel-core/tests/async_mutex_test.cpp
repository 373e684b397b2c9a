#include "korvel_core/engine/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>
#include <vector>

using korvel_core::engine::async_mutex::AsyncMutex;
using korvel_core::engine::async_mutex::Guard;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Work done under the lock: a plain counter (a data race if exclusion fails,
// which ThreadSanitizer reports) and a check that nobody else is inside.
struct Critical {
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  void enter() {
    if (inside.fetch_add(1) != 0) overlapped = true;
    long seen = counter;
    std::this_thread::yield();
    counter = seen + 1;
    inside.fetch_sub(1);
  }
};

asio::awaitable<void> worker(AsyncMutex& m, Critical& c, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Guard g = co_await m.async_lock(asio::use_awaitable);
    EXPECT_TRUE(g.owns_lock());
    c.enter();
    if (i % 7 == 0) {
      // Holding the lock across a wait is what the gates are for.
      asio::steady_timer t(co_await asio::this_coro::executor, 50us);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace

TEST(AsyncMutex, CoroutinesAndThreadsExcludeEachOther) {
  AsyncMutex m;
  Critical c;
  constexpr int coroutines = 16, threads = 6, rounds = 200;
  asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < coroutines; ++i)
    done.push_back(asio::co_spawn(pool, worker(m, c, rounds), asio::use_future));
  std::vector<std::thread> blocking;
  for (int i = 0; i < threads; ++i)
    blocking.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        Guard g = m.lock();
        c.enter();
      }
    });
  for (auto& t : blocking) t.join();
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_FALSE(c.overlapped);
  EXPECT_EQ(c.counter, long{coroutines + threads} * rounds);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  AsyncMutex m;
  asio::io_context ctx;
  std::vector<int> order;
  Guard first = m.lock();
  for (int i = 0; i < 5; ++i)
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          Guard g = co_await m.async_lock(asio::use_awaitable);
          order.push_back(i);
        },
        asio::detached);
  ctx.run_for(20ms);  // every coroutine is now queued
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock().has_value());
  first.unlock();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, AGrantToAnExecutorThatNeverRunsPassesTheLockOn) {
  AsyncMutex m;
  Guard held = m.lock();
  {
    asio::io_context abandoned;
    asio::co_spawn(
        abandoned,
        [&]() -> asio::awaitable<void> {
          Guard g = co_await m.async_lock(asio::use_awaitable);
          ADD_FAILURE() << "never resumed";
        },
        asio::detached);
    abandoned.poll();
    held.unlock();  // the grant is posted to `abandoned`, which is never run again
    EXPECT_FALSE(m.try_lock().has_value());
  }
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, GuardsMoveAndUnlockOnce) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  g.reset();
  EXPECT_FALSE(m.try_lock().has_value());
  Guard other;
  other = std::move(moved);
  moved.unlock();
  EXPECT_FALSE(m.try_lock().has_value());
  other.unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}
