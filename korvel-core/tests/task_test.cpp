// Tasks that can be stopped: the handle that cancels on drop and the task
// set that collects endings.

#include "korvel_core/async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "korvel_core/async/notify.hpp"
#include "support/eventually.hpp"

namespace {

using namespace korvel_core::async;
using namespace std::chrono_literals;
using runtime::Task;
using korvel_core::async::notify::Notify;
using korvel_core::async::task::TaskSet;

// Sets the flag when its frame goes, however the task ends.
struct Flag {
  std::atomic<bool>& flag;
  ~Flag() { flag = true; }
};

// Waits on a Notify that the test never rings, so the task ends only by cancellation, and the Flag
// marks when its frame is destroyed.
Task<void> park(std::shared_ptr<Notify> never, std::atomic<bool>& ended) {
  Flag f{ended};
  co_await never->wait();
}

// An hour-long timer, the other kind of wait that cancellation has to reach.
Task<void> sleep_long(std::atomic<bool>& ended) {
  Flag f{ended};
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
  co_await t.async_wait(boost::asio::use_awaitable);
}

class Tasks : public ::testing::Test {
 protected:
  runtime::Runtime rt{{.workers = 4, .blocking = 2}};
};

TEST_F(Tasks, DroppingTheHandleStopsTheTaskWhereverItWaits) {
  auto never = std::make_shared<Notify>();
  std::atomic<bool> parked_ended = false, sleeping_ended = false;
  auto parked = task::spawn(rt.handle(), park(never, parked_ended));
  auto sleeping = task::spawn(rt.handle(), sleep_long(sleeping_ended));
  EXPECT_FALSE(parked.finished());
  { auto gone = std::move(parked); }
  // abort cancels the sleeping task while its handle still lives.
  sleeping.abort();
  EXPECT_TRUE(korvel_test::eventually([&] { return parked_ended && sleeping_ended; }));
}

TEST_F(Tasks, ADetachedTaskRunsOn) {
  auto bell = std::make_shared<Notify>();
  std::atomic<bool> ended = false;
  {
    auto h = task::spawn(rt.handle(), park(bell, ended));
    // After detach, destroying the handle at the end of the block must leave the task running.
    h.detach();
  }
  // The pause gives a wrongly cancelled task time to end before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended);
  bell->notify();
  EXPECT_TRUE(korvel_test::eventually([&] { return ended.load(); }));
}

TEST_F(Tasks, ASetGivesEachEndingOnceWithItsIdAndFailures) {
  TaskSet<int> set(rt.handle());
  auto answer = [](std::shared_ptr<Notify> gate, int v) -> Task<int> {
    co_await gate->wait();
    if (v < 0) throw std::runtime_error("negative");
    co_return v;
  };
  std::map<std::uint64_t, std::shared_ptr<Notify>> gates;
  // Ids are apart from values: id 20's task throws, and the set reports the exception's text as
  // the error.
  for (auto [id, v] : {std::pair{10, 1}, std::pair{20, -1}, std::pair{30, 3}}) {
    gates[id] = std::make_shared<Notify>();
    set.spawn(id, answer(gates[id], v));
  }
  EXPECT_EQ(set.size(), 3u);
  EXPECT_FALSE(set.ready());

  auto collect = [&]() -> Task<std::map<std::uint64_t, std::string>> {
    std::map<std::uint64_t, std::string> out;
    // next yields endings until the set holds none, so the loop stops after all three ids are
    // collected.
    while (auto f = co_await set.next())
      out[f->id] = f->result ? std::to_string(*f->result) : "error: " + f->result.error();
    co_return out;
  };
  // All gates open before collecting, and endings can come in any order, so the map keys them by
  // id.
  for (auto& [id, gate] : gates) gate->notify();
  auto ended = runtime::block_on(rt.handle(), collect());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (std::map<std::uint64_t, std::string>{{10, "1"}, {20, "error: negative"}, {30, "3"}}));
  EXPECT_TRUE(set.empty());
}

TEST_F(Tasks, ASetCountsEndingsUntilTheyAreCollectedAndRingsItsNotify) {
  auto bell = std::make_shared<Notify>();
  TaskSet<int> set(rt.handle(), bell);
  set.spawn(1, []() -> Task<int> { co_return 5; }());
  // ready turns true once the ending is listed, before anything has taken it.
  ASSERT_TRUE(korvel_test::eventually([&] { return set.ready(); }));
  // The bell rings after the ending is listed (a waiter woken by it must
  // find the ending), so a moment after `ready` at most.
  EXPECT_TRUE(korvel_test::eventually([&] { return bell->try_take(); }));
  // size still counts the ending until it is collected.
  EXPECT_EQ(set.size(), 1u);
  auto f = set.try_next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 1u);
  EXPECT_EQ(f->result.value(), 5);
  EXPECT_TRUE(set.empty());
  // The set is empty after the one ending, so a second try_next gives none.
  EXPECT_FALSE(set.try_next());
}

TEST_F(Tasks, DroppingASetCancelsItsTasks) {
  auto never = std::make_shared<Notify>();
  std::atomic<bool> a = false, b = false;
  {
    TaskSet<std::monostate> set(rt.handle());
    // Wraps a void task so it fits a set of monostate results.
    auto as_set = [](Task<void> t) -> Task<std::monostate> {
      co_await std::move(t);
      co_return std::monostate{};
    };
    set.spawn(1, as_set(park(never, a)));
    set.spawn(2, as_set(sleep_long(b)));
  }
  EXPECT_TRUE(korvel_test::eventually([&] { return a && b; }));
}

}  // namespace
