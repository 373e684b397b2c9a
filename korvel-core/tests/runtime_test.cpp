// The runtime: block_on for outside threads and its refusal on the
// runtime's own, the blocking pool, and why the two pools must stay apart.

#include "korvel_core/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace {

using namespace korvel_core;
using namespace korvel_core::async;
using runtime::Task;
using namespace std::chrono_literals;

TEST(BlockOn, GivesTheResultOfTheTask) {
  runtime::Runtime rt({.workers = 2, .blocking = 2});
  auto answer = [](int x) -> Task<int> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return x * 2;
  };
  auto r = runtime::block_on(rt.handle(), answer(21));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);

  bool ran = false;
  auto nothing = [](bool& ran) -> Task<void> {
    ran = true;
    co_return;
  };
  EXPECT_TRUE(runtime::block_on(rt.handle(), nothing(ran)));
  EXPECT_TRUE(ran);
}

TEST(BlockOn, AnIoResultIsNotWrappedTwice) {
  runtime::Runtime rt({.workers = 1, .blocking = 1});
  auto failing = []() -> Task<Expected<int, IoError>> { co_return unexpected(IoError::not_found()); };
  Expected<int, IoError> r = runtime::block_on(rt.handle(), failing());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::NotFound);
}

TEST(BlockOn, ATaskEndingWithAnExceptionGivesAnIoError) {
  runtime::Runtime rt({.workers = 1, .blocking = 1});
  auto throwing = []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto r = runtime::block_on(rt.handle(), throwing());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EIO);
  EXPECT_EQ(r.error().to_string(), "task failed: boom");
}

// Blocking a runtime thread on the runtime is how a deadlock starts: the
// call is refused, on workers and on the blocking pool alike.
TEST(BlockOn, IsRefusedOnEveryRuntimeThread) {
  runtime::Runtime rt({.workers = 1, .blocking = 1});
  auto h = rt.handle();
  auto inner = []() -> Task<int> { co_return 1; };

  auto on_worker = [](runtime::Handle h, Task<int> (*inner)()) -> Task<Expected<int, IoError>> {
    co_return runtime::block_on(h, inner());
  };
  auto r = runtime::block_on(h, on_worker(h, +inner));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EDEADLK);
  EXPECT_EQ(r.error().to_string(), "block_on called on a runtime thread");

  auto on_pool = [](runtime::Handle h, Task<int> (*inner)()) -> Task<Expected<int, IoError>> {
    co_return co_await runtime::spawn_blocking(h, [h, inner] { return runtime::block_on(h, inner()); });
  };
  auto p = runtime::block_on(h, on_pool(h, +inner));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), EDEADLK);

  EXPECT_FALSE(runtime::on_runtime_thread());
}

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnAWorker) {
  runtime::Runtime rt({.workers = 2, .blocking = 2});
  auto h = rt.handle();
  struct Seen {
    std::thread::id job, after;
    bool job_on_runtime = false, after_on_runtime = false;
  };
  auto task = [](runtime::Handle h) -> Task<Seen> {
    Seen seen;
    int v = co_await runtime::spawn_blocking(h, [&seen] {
      seen.job = std::this_thread::get_id();
      seen.job_on_runtime = runtime::on_runtime_thread();
      return 7;
    });
    seen.after = std::this_thread::get_id();
    seen.after_on_runtime = runtime::on_runtime_thread();
    if (v != 7) throw std::logic_error("wrong value");
    co_return seen;
  };
  auto seen = runtime::block_on(h, task(h));
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->job, seen->after);  // the pools share no thread
  EXPECT_TRUE(seen->job_on_runtime);
  EXPECT_TRUE(seen->after_on_runtime);
}

TEST(SpawnBlocking, AnExceptionOfTheJobReachesTheTask) {
  runtime::Runtime rt({.workers = 1, .blocking = 1});
  auto h = rt.handle();
  auto task = [](runtime::Handle h) -> Task<std::string> {
    try {
      co_await runtime::spawn_blocking(h, [] { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(runtime::block_on(h, task(h)).value(), "disk on fire");
}

// Many mount-like threads, far more than the blocking pool has, all blocked
// in block_on at once, each on a task that waits for a blocking job. Every
// job waits until all the callers are blocked, so the test ends only if the
// callers hold none of the pool's threads: were the mount's request work run
// on the blocking pool, its two threads would hold two callers and the jobs
// of the others would queue behind them forever.
TEST(BlockOn, ManyBlockedCallersNeverStarveTheBlockingPool) {
  korvel_test::Watchdog watchdog(120s, "BlockOn.ManyBlockedCallersNeverStarveTheBlockingPool");
  runtime::Runtime rt({.workers = 2, .blocking = 2});
  auto h = rt.handle();
  constexpr int callers = 16;
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;

  auto hydrate = [&](int i) -> Task<int> {
    {
      std::lock_guard g(mutex);
      ++arrived;
    }
    cv.notify_all();
    co_return co_await runtime::spawn_blocking(h, [&, i] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return arrived == callers; });
      return i;
    });
  };

  std::vector<std::future<int>> results;
  for (int i = 0; i < callers; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      auto r = runtime::block_on(h, hydrate(i));
      return r ? *r : -1;
    }));
  }
  for (int i = 0; i < callers; ++i) EXPECT_EQ(results[i].get(), i);
}

TEST(BlockOn, ATaskTheRuntimeDropsAtShutDownEndsTheWait) {
  auto rt = std::make_unique<runtime::Runtime>(runtime::Options{.workers = 1, .blocking = 1});
  std::atomic<bool> started = false;
  auto forever = [&]() -> Task<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
    started = true;
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  auto h = rt->handle();
  auto waiting = std::async(std::launch::async, [&] { return runtime::block_on(h, forever()); });
  ASSERT_TRUE(korvel_test::eventually([&] { return started.load(); }));
  rt.reset();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "runtime stopped");
}

}  // namespace
