/*
 * Exercises Activity and the formatters fmt_compact, rate_line and sparkline. Activity numbers
 * transfers from 1 and keeps the newest 200, listed newest first. It adds wire traffic to
 * per-second up and down slots over a 120-second window read from an injected clock. Every
 * changing call raises the version by one, even for an unknown id, and snapshot changes nothing,
 * so the tests count calls through version. A replaced global operator new counts allocations to
 * show that wire makes none.
 */
#include "korvel_core/activity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace activity = korvel_core::activity;
using activity::Activity;
using activity::Rate;
using activity::Snapshot;
using activity::TransferState;
using korvel_core::unexpected;

// Counts allocations made through operator new, to show what allocates.
namespace {
// Shared by every test and thread in the binary; only the difference across one loop is compared,
// so allocations elsewhere do not matter.
std::atomic<std::size_t> allocations{0};
}
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for size zero, which must not count as failure, so a zero request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined into a caller, the free() of memory that came from
// operator new is what GCC's -Wmismatched-new-delete warns of at -O2.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A wall clock the test moves by hand.
struct FakeClock {
  std::int64_t now = 1'700'000'000;
  Activity::Clock fn() {
    // The lambda holds this, so the FakeClock must outlive the Activity; each later change to now
    // is seen on the next call.
    return [this] { return now; };
  }
};

std::vector<std::uint64_t> ids(const Snapshot& s) {
  std::vector<std::uint64_t> out;
  for (const auto& t : s.transfers) out.push_back(t.id);
  return out;
}

Snapshot with_rates(std::vector<Rate> rates) {
  Snapshot s;
  s.rates = std::move(rates);
  return s;
}

// 120 seconds without traffic, then `tail` as the most recent seconds.
Snapshot recent(const std::vector<Rate>& tail) {
  // tail.size() must not exceed Activity::seconds, or the unsigned subtraction wraps.
  std::vector<Rate> rates(Activity::seconds - tail.size());
  rates.insert(rates.end(), tail.begin(), tail.end());
  return with_rates(std::move(rates));
}

TEST(Activity, FreshSnapshotIsEmpty) {
  FakeClock clock;
  Activity a(clock.fn());
  Snapshot s = a.snapshot();
  EXPECT_TRUE(s.transfers.empty());
  EXPECT_EQ(s.version, 0u);
  EXPECT_EQ(s.rates, std::vector<Rate>(120));
  // Taking a snapshot changes nothing.
  EXPECT_EQ(a.snapshot().version, 0u);
}

TEST(Activity, BeginHandsOutIdsAndKeepsTheNewest200) {
  Activity a;
  EXPECT_EQ(a.begin("/a", activity::upload, 10), 1u);
  EXPECT_EQ(a.snapshot().version, 1u);
  EXPECT_EQ(a.begin("/b", activity::download, 20), 2u);

  Snapshot s = a.snapshot();
  ASSERT_EQ(s.transfers.size(), 2u);
  const activity::Transfer& b = s.transfers[0];
  EXPECT_EQ(b.path, "/b");
  EXPECT_EQ(b.id, 2u);
  EXPECT_EQ(b.total, 20u);
  EXPECT_EQ(b.direction, activity::download);
  EXPECT_EQ(b.state, TransferState(TransferState::Running{}));
  EXPECT_EQ(b.wire + b.done + b.mode, 0u);

  // 199 more makes 201 transfers; only 200 fit, so id 1, the oldest, is dropped, and the version
  // is 201, one per begin.
  for (int i = 0; i < 199; ++i) a.begin("/x" + std::to_string(i), activity::upload, 1);
  s = a.snapshot();
  EXPECT_EQ(s.version, 201u);
  ASSERT_EQ(s.transfers.size(), 200u);
  EXPECT_EQ(s.transfers.front().id, 201u);
  EXPECT_EQ(s.transfers.back().id, 2u);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 201; id >= 2; --id) expected.push_back(id);
  EXPECT_EQ(ids(s), expected);

  // The dropped transfer is gone for good: operations on it only count.
  a.finish(1, {});
  a.wire(1, 100);
  s = a.snapshot();
  // 203 is 201 plus one each for the finish and the wire on the dropped id; that wire adds no
  // traffic, so the rates stay zero.
  EXPECT_EQ(s.version, 203u);
  EXPECT_EQ(s.transfers.size(), 200u);
  for (const auto& t : s.transfers) EXPECT_TRUE(t.state.running());
  EXPECT_EQ(s.rates, std::vector<Rate>(120));
}

TEST(Activity, ProgressModeAndFinish) {
  Activity a;
  const auto ok = a.begin("/ok", activity::download, 1000);
  const auto bad = a.begin("/bad", activity::upload, 500);
  a.progress(ok, 300);
  a.progress(ok, 200);  // set, not added
  a.mode(ok, activity::delta);
  a.progress(bad, 120);

  Snapshot s = a.snapshot();
  EXPECT_EQ(s.transfers[1].done, 200u);
  EXPECT_EQ(s.transfers[1].mode, activity::delta);

  a.finish(ok, {});
  a.finish(bad, unexpected(std::string("server said no")));

  s = a.snapshot();
  // 8 = 2 begins + 3 progress + 1 mode + 2 finishes; index 1 is ok, the older one.
  EXPECT_EQ(s.version, 8u);
  EXPECT_EQ(s.transfers[1].state, TransferState(TransferState::Done{}));
  // Success sets done to the total, 1000; failure leaves the last progress, 120.
  EXPECT_EQ(s.transfers[1].done, 1000u);
  EXPECT_EQ(s.transfers[0].state, TransferState(TransferState::Failed{"server said no"}));
  EXPECT_EQ(s.transfers[0].done, 120u);
}

TEST(Activity, ClearDropsEndedTransfersInOrder) {
  Activity a;
  a.clear();
  EXPECT_EQ(a.snapshot().version, 1u);

  std::vector<std::uint64_t> all;
  for (int i = 0; i < 6; ++i) all.push_back(a.begin("/f" + std::to_string(i), activity::upload, 1));
  a.finish(all[1], {});
  a.finish(all[3], unexpected(std::string("x")));
  a.finish(all[4], {});
  a.clear();

  Snapshot s = a.snapshot();
  EXPECT_EQ(ids(s), (std::vector<std::uint64_t>{all[5], all[2], all[0]}));
  // 11 = first clear + 6 begins + 3 finishes + second clear; running transfers survive, newest
  // first.
  EXPECT_EQ(s.version, 11u);
}

TEST(Activity, EveryChangingOperationCountsEvenForUnknownIds) {
  struct Case {
    const char* name;
    std::function<void(Activity&)> call;
  };
  const Case cases[] = {
      {"wire", [](Activity& a) { a.wire(99, 10); }},
      {"progress", [](Activity& a) { a.progress(99, 10); }},
      {"mode", [](Activity& a) { a.mode(99, activity::delta); }},
      {"finish with success", [](Activity& a) { a.finish(99, {}); }},
      {"finish with an error", [](Activity& a) { a.finish(99, unexpected(std::string("x"))); }},
      {"clear with nothing to drop", [](Activity& a) { a.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Activity a(clock.fn());
    a.begin("/f", activity::download, 100);
    const Snapshot before = a.snapshot();
    c.call(a);
    const Snapshot after = a.snapshot();
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_EQ(after.transfers, before.transfers);
    EXPECT_EQ(after.rates, before.rates);
  }
}

TEST(Activity, WireCountsPerSecondSlots) {
  FakeClock clock;
  Activity a(clock.fn());
  const auto up = a.begin("/up", activity::upload, 0);
  const auto down = a.begin("/down", activity::download, 0);

  a.wire(up, 100);
  a.wire(up, 50);
  a.wire(down, 7);
  clock.now += 3;
  a.wire(down, 1000);
  a.wire(42, 999);  // no such transfer: the slots stay as they are

  Snapshot s = a.snapshot();
  // 7 = 2 begins + 5 wire calls, the one on id 42 included.
  EXPECT_EQ(s.version, 7u);
  EXPECT_EQ(s.rates.size(), 120u);
  EXPECT_EQ(s.rates[119], (Rate{0, 1000}));
  // After 3 seconds, index 119 is the current second, so the first second's 150 up and 7 down sit
  // at 116.
  EXPECT_EQ(s.rates[116], (Rate{150, 7}));
  std::uint64_t total = 0;
  for (const auto& r : s.rates) total += r.up + r.down;
  EXPECT_EQ(total, 1157u);
  EXPECT_EQ(s.transfers[0].wire, 1007u);
  EXPECT_EQ(s.transfers[1].wire, 150u);

  // The second three seconds back is one slot further each second, then
  // falls out of the window after 120 seconds.
  clock.now += 116;
  EXPECT_EQ(a.snapshot().rates[0], (Rate{150, 7}));
  clock.now += 1;
  s = a.snapshot();
  EXPECT_EQ(s.rates[0], Rate{});
  // The 1000 was counted at start+3 and now is start+120: 117 seconds back, index 119 - 117 = 2.
  EXPECT_EQ(s.rates[2], (Rate{0, 1000}));

  // Exactly 120 seconds after the last traffic: same slot, started afresh.
  clock.now += 3;
  a.wire(down, 5);
  s = a.snapshot();
  EXPECT_EQ(s.rates[119], (Rate{0, 5}));
  total = 0;
  for (const auto& r : s.rates) total += r.up + r.down;
  // A total of 5 shows the 1000 from 120 seconds earlier was not added to this second.
  EXPECT_EQ(total, 5u);
}

TEST(Activity, ClockBeforeTheEpochCountsAsSecondZero) {
  FakeClock clock;
  clock.now = -5000;
  Activity a(clock.fn());
  const auto id = a.begin("/f", activity::upload, 0);
  a.wire(id, 9);
  Snapshot s = a.snapshot();
  EXPECT_EQ(s.rates[119], (Rate{9, 0}));
  std::uint64_t total = 0;
  for (const auto& r : s.rates) total += r.up;
  EXPECT_EQ(total, 9u);
  // 130 s later the window no longer holds second 0.
  clock.now = 130;
  s = a.snapshot();
  for (const auto& r : s.rates) EXPECT_EQ(r, Rate{});
}

TEST(Activity, WireDoesNotAllocate) {
  FakeClock clock;
  Activity a(clock.fn());
  const auto id = a.begin("/f", activity::download, 0);
  for (int i = 0; i < 10; ++i) a.begin("/g", activity::upload, 0);
  const auto before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    a.wire(id, 4096);
    // Steps of 0, 1 and 2 seconds make wire both add to the current slot and move to new ones.
    clock.now += i % 3;
  }
  EXPECT_EQ(allocations.load(), before);
}

TEST(Activity, SharedBetweenThreads) {
  FakeClock clock;
  Activity a(clock.fn());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a, t] {
      const auto dir = t % 2 == 0 ? activity::upload : activity::download;
      for (int i = 0; i < 100; ++i) {
        const auto id = a.begin("/t", dir, 10);
        for (int k = 0; k < 10; ++k) a.wire(id, 1);
        a.finish(id, {});
        (void)a.snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  Snapshot s = a.snapshot();
  // Each round is begin, 10 wires and finish, 12 changes; 100 rounds on 4 threads; snapshots add
  // nothing.
  EXPECT_EQ(s.version, 4u * 100u * 12u);
  // The clock never moves, so all traffic lands in one second: 2 threads per direction × 100 × 10
  // bytes = 2000.
  EXPECT_EQ(s.rates.back(), (Rate{2000, 2000}));
  // Ids come from one counter shared by all threads, so the last begin holds 400.
  EXPECT_EQ(s.transfers.front().id, 400u);
  EXPECT_EQ(s.transfers.size(), 200u);
}

TEST(Format, FmtCompact) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Units step by 1000 with one decimal, chosen before rounding: 999999999 is under a billion, so
  // it stays MB and 999.999999 rounds to 1000.0; TB is the largest unit, so 10^15 shows 1000.0TB.
  const Case cases[] = {
      {0, "0B"},
      {999, "999B"},
      {1000, "1.0KB"},
      {1049, "1.0KB"},
      {1050, "1.1KB"},
      {1500, "1.5KB"},
      // 1.25 and 2.25 are exact: a tie goes to the even digit.
      {1250, "1.2KB"},
      {2250, "2.2KB"},
      {1350, "1.4KB"},
      {999999999, "1000.0MB"},
      {999999, "1000.0KB"},
      {1000000, "1.0MB"},
      {123456789, "123.5MB"},
      {1000000000, "1.0GB"},
      {1000000000000, "1.0TB"},
      {999950000000000, "1000.0TB"},
      {1000000000000000, "1000.0TB"},
      {18446744073709551615ull, "18446744.1TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(activity::fmt_compact(c.bytes), c.text) << c.bytes;
}

TEST(Format, RateLine) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    const char* text;
  };
  // Down comes first, each an integer mean over the last five seconds: 7500 / 5 = 1500, shown as
  // 1.5KB/s; the 9000 is six seconds back; up 1+1+2 = 4 over 5 is 0. With three seconds the mean
  // is over three: 6000 / 3 = 2000.
  const Case cases[] = {
      {"idle", recent({}), "↓0B/s ↑0B/s"},
      {"7500 down over the last five seconds",
       recent({{0, 1500}, {0, 1500}, {0, 1500}, {0, 1500}, {0, 1500}}), "↓1.5KB/s ↑0B/s"},
      {"older seconds do not count", recent({{9000, 9000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {500, 0}}),
       "↓0B/s ↑100B/s"},
      {"integer mean", recent({{1, 0}, {1, 0}, {0, 0}, {0, 0}, {2, 3}}), "↓0B/s ↑0B/s"},
      {"three seconds average over three", with_rates({{3000, 0}, {0, 0}, {0, 6000}}), "↓2.0KB/s ↑1.0KB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(activity::rate_line(c.snapshot), c.text) << c.name;
}

TEST(Format, Sparkline) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::size_t width;
    const char* text;
  };
  // Each of the last width seconds becomes a space for zero or the bar at ceil(7 × sum / max) from
  // ▂ at 1 to █ at 7. For sums 2, 3, 4 and 14 that is 1, 1.5 → 2, 2 and 7: ▂▃▃█. Fewer seconds
  // than the width print only those.
  const Case cases[] = {
      {"all idle", recent({}), 6, "      "},
      {"one busy second is full height", recent({{0, 0}, {10, 0}, {0, 0}}), 4, "  █ "},
      {"a seventh of the maximum is the second bar", recent({{1, 0}, {0, 7}}), 2, "▂█"},
      {"up and down add, ceiling of sevenths", recent({{1, 1}, {3, 0}, {0, 4}, {10, 4}}), 4, "▂▃▃█"},
      {"just above zero is never the lowest bar", recent({{1, 0}, {1000, 0}}), 2, "▂█"},
      {"wider than the rates", with_rates({{0, 0}, {5, 0}}), 10, " █"},
      {"zero width", recent({{5, 5}}), 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(activity::sparkline(c.snapshot, c.width), c.text) << c.name;
  EXPECT_EQ(activity::sparkline(recent({}), 120), std::string(120, ' '));
}

}  // namespace
