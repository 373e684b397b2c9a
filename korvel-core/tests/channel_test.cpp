// The runtime's signalling primitives: Notify, the unbounded channel, the
// watched value and the one-shot reply, alone and under many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "korvel_core/async/channel.hpp"
#include "korvel_core/async/notify.hpp"
#include "korvel_core/async/oneshot.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/async/watched.hpp"
#include "support/eventually.hpp"

namespace {

using namespace korvel_core::async;
using namespace std::chrono_literals;
using runtime::Task;
using korvel_core::async::notify::Notify;

// run turns a failed block_on result into a runtime_error, so an error inside a task fails the
// test instead of passing silently. For void tasks it returns nothing.
class Primitives : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    auto r = runtime::block_on(rt.handle(), std::move(task));
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // One runtime per test, shared by every run and block_on call in it.
  runtime::Runtime rt{{.workers = 4, .blocking = 2}};
};

// Waits for the notify, or gives up after `limit`: true when notified.
Task<bool> wait_or_time_out(Notify& n, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
  // The || operator races the notify against the timer and cancels the loser; index 0 of the
  // resulting variant means the notify won.
  auto r = co_await (n.wait() || t.async_wait(boost::asio::use_awaitable));
  co_return r.index() == 0;
}

TEST_F(Primitives, ANotificationBeforeTheWaitIsKeptAsOnePermit) {
  Notify n;
  // A notify with no waiter is stored as a permit, not lost; the second notify before any wait
  // adds nothing.
  n.notify();
  n.notify();
  EXPECT_TRUE(run(wait_or_time_out(n, 10s)));
  // Two notifications left one permit, not two.
  EXPECT_FALSE(run(wait_or_time_out(n, 20ms)));
}

TEST_F(Primitives, ACancelledWaitDoesNotSwallowTheNextNotification) {
  Notify n;
  // This wait times out and is cancelled by the race; it must leave nothing behind that would take
  // the later notify.
  EXPECT_FALSE(run(wait_or_time_out(n, 20ms)));
  n.notify();
  // try_take takes the stored permit without waiting; the second call finds none left.
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

TEST_F(Primitives, NotificationsFromOtherThreadsWakeTheWaiterEveryTime) {
  Notify n;
  std::atomic<int> woken = 0;
  // The waiter runs 200 rounds on its own thread. Each notify comes only after the previous wake
  // was counted, so a notify lost between a wake and the next wait would stall a round.
  auto waiter = [&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      co_await n.wait();
      ++woken;
    }
  };
  auto done = std::async(std::launch::async, [&] { return runtime::block_on(rt.handle(), waiter()); });
  for (int i = 0; i < 200; ++i) {
    int before = woken;
    n.notify();
    ASSERT_TRUE(korvel_test::eventually([&] { return woken > before; })) << "round " << i;
  }
  // The result converts to true only if the waiter task finished without error.
  EXPECT_TRUE(done.get());
}

TEST_F(Primitives, AChannelKeepsEachSendersOrderAndDeliversEverything) {
  constexpr int senders = 8;
  constexpr int each = 2000;
  auto [tx, rx] = channel::unbounded<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([tx = tx, s] {
      for (int i = 0; i < each; ++i) tx.send({s, i});
    });
  }
  { auto last = std::move(tx); }  // only the threads' copies remain
  auto receive = [&rx]() -> Task<std::vector<int>> {
    std::vector<int> next(senders, 0);
    // recv yields an empty optional only once every sender copy is gone and the queue is drained,
    // which ends the loop.
    while (auto item = co_await rx.recv()) {
      auto [s, i] = *item;
      // next[s] is the index expected next from sender s; any gap or swap within one sender
      // throws.
      if (i != next[s]) throw std::logic_error("out of order");
      ++next[s];
    }
    co_return next;
  };
  auto counts = run(receive());
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts, std::vector<int>(senders, each));
}

TEST_F(Primitives, AChannelClosesOnlyAfterItsQueueIsTaken) {
  auto [tx, rx] = channel::unbounded<int>();
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  // Items are still queued, so closed stays false even though every sender is gone; it turns true
  // only after the last item is taken.
  EXPECT_TRUE(rx.ready());
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST_F(Primitives, ADroppedReceiverDropsTheQueueAndEverythingSentLater) {
  auto [tx, rx] = channel::unbounded<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  auto late = std::make_shared<int>(2);
  tx.send(queued);
  { auto gone = std::move(rx); }
  // Dropping the receiver destroyed the queued copy, leaving only the local one. A later send is
  // refused and keeps no copy of its value.
  EXPECT_EQ(queued.use_count(), 1);
  EXPECT_FALSE(tx.send(late));
  EXPECT_EQ(late.use_count(), 1);
}

TEST_F(Primitives, AChannelWakesAReceiverThatSharesItsNotify) {
  auto bell = std::make_shared<Notify>();
  auto [tx, rx] = channel::unbounded<int>(bell);
  // The thread holds its own copy of tx, so the channel stays open after this send.
  std::thread sender([tx = tx] { tx.send(5); });
  EXPECT_TRUE(run(wait_or_time_out(*bell, 30s)));
  sender.join();
  EXPECT_EQ(rx.try_recv(), 5);
  { auto last = std::move(tx); }
  EXPECT_TRUE(run(wait_or_time_out(*bell, 30s)));  // closing rings as well
  EXPECT_TRUE(rx.closed());
}

TEST_F(Primitives, AWatchedValueIsPublishedOnlyWhenItChanges) {
  auto [tx, rx] = watched::channel(0);
  EXPECT_FALSE(rx.has_changed());
  // send reports whether the value changed; sending the value already held publishes nothing.
  EXPECT_FALSE(tx.send(0));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(rx.has_changed());
  // changed completes at once because a change is pending; once it and get have run, has_changed
  // is false again.
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.get(), 1);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(Primitives, AWatchedValueOutlivesItsSenderForEveryReceiver) {
  auto [tx, rx] = watched::channel(std::string("idle"));
  auto early = rx;  // a copy has seen what the original had seen
  tx.send("busy");
  auto late = tx.subscribe();  // has seen "busy"
  { auto gone = std::move(tx); }
  // Every receiver sees sender_gone as soon as the last sender is dropped.
  EXPECT_TRUE(rx.sender_gone());
  // The unseen change is still reported once, then the end.
  EXPECT_TRUE(run(early.changed()));
  EXPECT_FALSE(run(early.changed()));
  EXPECT_FALSE(run(late.changed()));
  EXPECT_EQ(late.get(), "busy");
  // get_and_update reads the value and marks it seen, so the next changed has nothing left to
  // report.
  EXPECT_EQ(rx.get_and_update(), "busy");
  EXPECT_FALSE(run(rx.changed()));
}

TEST_F(Primitives, WatchersOnOtherThreadsSeeTheValuesInOrderAndTheLastOne) {
  auto [tx, rx] = watched::channel(0);
  constexpr int last = 5000;
  auto watch = [](watched::Receiver<int> rx) -> Task<int> {
    int seen = 0;
    // changed may fold several sends into one wake, so a watcher can skip values, but it must
    // never see a smaller one than before.
    while (co_await rx.changed()) {
      int v = rx.get();
      if (v < seen) throw std::logic_error("went back");
      seen = v;
    }
    co_return rx.get();
  };
  std::vector<std::future<korvel_core::Expected<int, korvel_core::IoError>>> watchers;
  for (int i = 0; i < 4; ++i)
    watchers.push_back(std::async(std::launch::async, [&, rx = rx] { return runtime::block_on(rt.handle(), watch(rx)); }));
  for (int v = 1; v <= last; ++v) tx.send(v);
  { auto gone = std::move(tx); }
  // Each watcher ends only once the sender is gone, and the last value it reads must be 5000.
  for (auto& w : watchers) EXPECT_EQ(w.get().value(), last);
}

TEST_F(Primitives, AOneShotDeliversItsValueOrItsSendersEnd) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    std::thread t([tx = std::move(tx)]() mutable { std::move(tx).send(9); });
    EXPECT_EQ(run(rx.wait()), 9);
    t.join();
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    // The thread drops tx without sending, so the wait ends with an empty optional and the channel
    // reports closed.
    std::thread t([tx = std::move(tx)] {});
    EXPECT_EQ(run(rx.wait()), std::nullopt);
    t.join();
    EXPECT_TRUE(rx.closed());
  }
  {
    auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    { auto gone = std::move(rx); }
    // With the receiver gone, send fails and does not keep the value alive.
    EXPECT_FALSE(std::move(tx).send(value));
    EXPECT_EQ(value.use_count(), 1);
  }
}

TEST_F(Primitives, AThreadBlockedOnAOneShotWakesWithItsValueOrItsSendersEnd) {
  // The sender sends (or drops) only once the receiver is blocked, or has
  // had every chance to be.
  struct Case {
    bool send;
    std::optional<int> expected;
  };
  for (const auto& c : {Case{true, 5}, Case{false, std::nullopt}}) {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(rx.ready());
    std::thread t([tx = std::move(tx), send = c.send]() mutable {
      // The delay gives the receiver time to block in wait_blocking before the value or the
      // sender's end arrives.
      std::this_thread::sleep_for(50ms);
      if (send) std::move(tx).send(5);
    });
    EXPECT_EQ(rx.wait_blocking(), c.expected);
    t.join();
    // Once the value or the end has been taken, ready is false again.
    EXPECT_FALSE(rx.ready());
  }
  auto [tx, rx] = oneshot::channel<int>();
  // A value sent before the wait is ready at once, and wait_blocking returns it.
  std::move(tx).send(3);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.wait_blocking(), 3);
}

TEST_F(Primitives, AOneShotWaitKeepsABareIoContextRunningUntilTheValueComes) {
  // An io_context that runs only while it has work, as a private one of an
  // SSH client does: the parked wait must count as work, or run() returns
  // with the task still waiting for a value from another thread.
  boost::asio::io_context io;
  auto [tx, rx] = oneshot::channel<int>();
  std::optional<int> got;
  // The detached coroutine parks on the one-shot while the value comes from another thread.
  boost::asio::co_spawn(
      io, [&rx, &got]() -> Task<void> { got = co_await rx.wait(); }, boost::asio::detached);
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    std::move(tx).send(8);
  });
  // run returns only after the coroutine has finished, because the parked wait counts as work on
  // the io_context.
  io.run();
  t.join();
  EXPECT_EQ(got, 8);
}

}  // namespace
