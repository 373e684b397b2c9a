#include "engine/gates/gates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "korvel_core/async/mutex.hpp"

using namespace korvel_core::engine::gates;
using korvel_core::async::mutex::Guard;
using korvel_core::path::RelPath;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
RelPath P(const char* s) { return RelPath(s); }
}  // namespace

TEST(Gates, OnePathSharesOneGateAndFamiliesAreApart) {
  Transfers t;
  Gate first = t.upload_gate(P("a/x"));
  Gate second = t.upload_gate(P("a/x"));
  EXPECT_EQ(first, second);
  Guard held = first->lock();
  EXPECT_FALSE(second->try_lock().has_value());
  // A download start of the same path is not held up by its upload.
  EXPECT_TRUE(t.hydrate_gate(P("a/x"))->try_lock().has_value());
  EXPECT_TRUE(t.upload_gate(P("a/y"))->try_lock().has_value());
  held.unlock();
  EXPECT_TRUE(second->try_lock().has_value());
}

TEST(Gates, IdleGatesAreDroppedAtTheNextLookup) {
  GateMap map;
  {
    Gate a = gate(map, P("a"));
    Gate b = gate(map, P("b"));
    EXPECT_EQ(map.gates.size(), 2u);
  }
  EXPECT_EQ(map.gates.size(), 2u);  // nothing prunes until the next lookup
  Gate a = gate(map, P("a"));
  EXPECT_EQ(map.gates.size(), 1u);
  // The idle entry of a was pruned too, so this is a fresh gate.
  EXPECT_EQ(a.use_count(), 2);
  Gate c = gate(map, P("c"));
  EXPECT_EQ(map.gates.size(), 2u);  // a is still held
}

TEST(Gates, TheGatesInUseOfASubtree) {
  GateMap map;
  Gate d = gate(map, P("d")), dx = gate(map, P("d/x")), dxy = gate(map, P("d/x/y")),
       other = gate(map, P("dx"));
  EXPECT_EQ(gates_in_use(map, P("d"), false), (std::vector<Gate>{d}));
  auto below = gates_in_use(map, P("d"), true);
  EXPECT_EQ(below.size(), 3u);
  EXPECT_EQ(std::count(below.begin(), below.end(), other), 0);
}

// Two save replays of one path on a thread pool, plus blocking starters from
// plain threads: the uploads of one path never overlap; other paths go on.
TEST(Gates, UploadsOfOnePathNeverOverlap) {
  Transfers t;
  std::atomic<int> inside_a{0}, max_a{0}, done{0};
  asio::thread_pool pool(4);
  auto replay = [&](RelPath path) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      Gate g = t.upload_gate(path);
      Guard held = co_await g->async_lock(asio::use_awaitable);
      if (path == P("a")) {
        int now = ++inside_a;
        int seen = max_a.load();
        while (now > seen && !max_a.compare_exchange_weak(seen, now)) {
        }
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, 100us);
      co_await timer.async_wait(asio::use_awaitable);
      if (path == P("a")) --inside_a;
      ++done;
    }
  };
  std::vector<std::future<void>> futures;
  for (const char* p : {"a", "a", "a", "b", "c"})
    futures.push_back(asio::co_spawn(pool, replay(P(p)), asio::use_future));
  std::thread plain([&] {
    for (int i = 0; i < 20; ++i) {
      Gate g = t.upload_gate(P("a"));
      Guard held = g->lock();
      int now = ++inside_a;
      if (now > 1) max_a = now;
      std::this_thread::sleep_for(50us);
      --inside_a;
    }
  });
  plain.join();
  for (auto& f : futures) f.get();
  pool.join();
  EXPECT_EQ(max_a.load(), 1);
  EXPECT_EQ(done.load(), 100);
}

TEST(Frozen, DroppingTheGuardEndsTheFreeze) {
  FrozenSet set;
  {
    Frozen f = set.freeze({P("docs")});
    EXPECT_TRUE(set.is_frozen(P("docs")));
    EXPECT_TRUE(set.is_frozen(P("docs/a")));
    EXPECT_FALSE(set.is_frozen(P("docsx")));
    EXPECT_FALSE(set.is_frozen(RelPath()));
    Frozen moved = std::move(f);
    EXPECT_TRUE(set.is_frozen(P("docs/a")));
  }
  EXPECT_FALSE(set.is_frozen(P("docs/a")));
}

TEST(Frozen, OverlappingFreezesOfOnePathLastUntilBothEnd) {
  FrozenSet set;
  auto first = std::make_unique<Frozen>(set.freeze({P("a"), P("b")}));
  {
    Frozen second = set.freeze({P("a")});
    first.reset();
    EXPECT_TRUE(set.is_frozen(P("a/x")));
    EXPECT_FALSE(set.is_frozen(P("b")));
  }
  EXPECT_FALSE(set.is_frozen(P("a/x")));
}

// `Guard g = co_await t.upload_gate(p)->async_lock(...)` drops the caller's
// reference to the gate as soon as the lock is granted. The held lock alone
// must keep the gate in the map, or the next caller for the path would get a
// fresh gate and upload beside the first.
TEST(Gates, AHeldLockKeepsItsGateWithoutTheCallersReference) {
  Transfers t;
  asio::thread_pool pool(1);
  auto held = asio::co_spawn(
                  pool,
                  [&]() -> asio::awaitable<Guard> {
                    co_return co_await t.upload_gate(P("a/x"))->async_lock(asio::use_awaitable);
                  },
                  asio::use_future)
                  .get();
  ASSERT_TRUE(held.owns_lock());
  (void)t.upload_gate(P("b"));  // a lookup prunes idle gates
  EXPECT_FALSE(t.upload_gate(P("a/x"))->try_lock().has_value());
  held.unlock();
  EXPECT_TRUE(t.upload_gate(P("a/x"))->try_lock().has_value());
  pool.join();
}
