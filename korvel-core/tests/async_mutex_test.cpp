#include "korvel_core/async/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using korvel_core::async::mutex::AsyncMutex;
using korvel_core::async::mutex::Guard;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs `ctx` until `done` holds, for at most a time that no loaded machine
// needs: the tests wait for what they check, not for a fixed time.
template <typename Done>
void run_until(asio::io_context& ctx, Done done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  ctx.restart();
  while (!done() && std::chrono::steady_clock::now() < until) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(100ms);
  }
}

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
  ctx.poll();  // every coroutine is now queued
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

// A wait that is given up (a time-out raced against it) must end at once,
// must not take the lock later behind its owner's back, and must not cost
// the lock: the holder's unlock passes it on to whoever is still waiting.
TEST(AsyncMutex, AWaitGivenUpForATimeOutEndsAtOnceAndTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  AsyncMutex m;
  asio::io_context ctx;
  Guard held = m.lock();
  int outcome = -1;  // 0: locked, 1: timed out
  bool second_locked = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        auto r = co_await (m.async_lock(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
        outcome = static_cast<int>(r.index());
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        Guard g = co_await m.async_lock(asio::use_awaitable);
        second_locked = true;
      },
      asio::detached);
  run_until(ctx, [&] { return outcome >= 0; });
  ctx.poll();  // and whatever that made ready
  EXPECT_EQ(outcome, 1);
  EXPECT_FALSE(second_locked);
  EXPECT_FALSE(m.try_lock().has_value());
  held.unlock();
  run_until(ctx, [&] { return second_locked; });
  EXPECT_TRUE(second_locked);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ACancelledWaitEndsWithOperationAborted) {
  AsyncMutex m;
  asio::io_context ctx;
  Guard held = m.lock();
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        Guard g = co_await m.async_lock(asio::use_awaitable);
        ADD_FAILURE() << "a cancelled wait was granted";
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        ended = e;
        done = true;
      }));
  ctx.poll();
  cancel.emit(asio::cancellation_type::terminal);
  run_until(ctx, [&] { return done; });
  ASSERT_TRUE(done);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "not operation_aborted";
  }
  held.unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}

// Time-outs racing grants from every side: whatever wins each race, nobody is
// ever inside twice and the lock is free once everyone is done. Each
// coroutine runs on its own strand, as Asio's cancellation requires of the
// operations it cancels.
TEST(AsyncMutex, TimeOutsRacingGrantsNeverLoseTheLock) {
  using namespace asio::experimental::awaitable_operators;
  AsyncMutex m;
  Critical c;
  std::atomic<int> granted{0}, timed_out{0};
  asio::thread_pool pool(4);
  constexpr int coroutines = 12, rounds = 150;
  std::vector<std::future<void>> done;
  for (int i = 0; i < coroutines; ++i)
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&, i]() -> asio::awaitable<void> {
          std::mt19937 rng(i);
          for (int r = 0; r < rounds; ++r) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(rng() % 200));
            auto got = co_await (m.async_lock(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
            if (got.index() == 0) {
              ++granted;
              c.enter();
              asio::steady_timer hold(co_await asio::this_coro::executor,
                                      std::chrono::microseconds(rng() % 50));
              co_await hold.async_wait(asio::use_awaitable);
            } else {
              ++timed_out;
            }
          }
        },
        asio::use_future));
  std::thread plain([&] {
    for (int r = 0; r < rounds; ++r) {
      Guard g = m.lock();
      c.enter();
    }
  });
  plain.join();
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_FALSE(c.overlapped);
  EXPECT_EQ(c.counter, granted + rounds);
  EXPECT_EQ(granted + timed_out, coroutines * rounds);
  EXPECT_TRUE(m.try_lock().has_value());
}
