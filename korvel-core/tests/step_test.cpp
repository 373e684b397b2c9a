/*
 * Tests how State turns recorded file operations into plans: what a step folds into the journal's
 * plans, what it leaves pending, which plans it starts and when it asks to be woken. Each test
 * opens a State over the fixture's database, records operations at times set with at(), and calls
 * step. StepTest adds a small script runner so timing cases read as one event a line, with the
 * expected plans, pending operations and wake-up after each step. The last tests check scheduling
 * of plans already admitted, the ordering rules of Release and Wake, and a fold the database
 * refuses.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "engine/state/state.hpp"
#include "korvel_core/log.hpp"
#include "support/journal.hpp"
#include "support/sql_rows.hpp"

using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;
using korvel_core::path::RelPath;
using korvel_test::parse_op;
using korvel_test::pending_text;
using korvel_test::plans_text;
using ledger::Seq;
using model::Plan;
using model::plan::Move;
using model::plan::Remove;
using model::plan::Save;
using ::testing::ElementsAre;

namespace {

RelPath P(const char* s) { return RelPath(s); }

// Fixture that adds a line-by-line script runner and a helper that ends a running save, on top of
// the journal fixture's open, at, step and empty_copies.
class StepTest : public korvel_test::JournalTest {
 protected:
  // Runs a script, one event a line, each at its millisecond:
  //   "T w a" / "T c a" / "T mv a b" / "T rm a"   record an operation
  //   "T open a" / "T close a"                   open-for-write notices
  //   "T seen a 100"                             the server holds a with that size
  //   "T empty a"                                a's cached copy has length 0
  //   "T saved a"                                the running save of a ends; a
  //                                              was written while it uploaded
  //   "T step => [plans] [pending] @W"           a step (limit 4), the journal and
  //   "T forced => [plans] [pending] @W"         pending operations after it, and
  //                                              its wake-up in ms ("-": none)
  void run(State& s, const std::vector<std::string>& script) {
    // The writers open per path, as the mount's handles hold their numbers.
    std::map<RelPath, std::vector<std::uint64_t>> writers;
    // Captures time, kind, plans, pending and wake; for example "300 step => [] [w a] @450" gives
    // 300, step, an empty plan list, "w a" and 450.
    static const std::regex step_line(R"((\d+) (step|forced) => \[(.*)\] \[(.*)\] @(\S+))");
    for (const auto& line : script) {
      SCOPED_TRACE(line);
      std::smatch m;
      if (std::regex_match(line, m, step_line)) {
        at(std::stol(m[1]));
        // A limit of 4 lets several plans start in one step; a forced step is asked for by the
        // line's own kind.
        auto result = step(s, 4, m[2] == "forced");
        EXPECT_EQ(plans_text(s), m[3].str());
        EXPECT_EQ(pending_text(s), m[4].str());
        std::string wake = "-";
        // The wake-up is written as milliseconds since the fixture's start, or "-" when the step
        // noted none, so it compares as text with the script.
        if (result.wake.at)
          wake = std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(*result.wake.at - start).count());
        EXPECT_EQ(wake, m[5].str());
        continue;
      }
      std::istringstream in(line);
      long t;
      // Other lines are read as time, verb and up to two words; b stays empty for verbs with one
      // argument.
      std::string verb, a, b;
      in >> t >> verb >> a >> b;
      at(t);
      if (verb == "open") {
        // The writer number from write_opened is kept per path, because write_closed takes that
        // number and not the path.
        writers[P(a.c_str())].push_back(s.write_opened(P(a.c_str())));
      } else if (verb == "close") {
        auto& held = writers[P(a.c_str())];
        ASSERT_FALSE(held.empty()) << "closed but not open";
        // Closes the most recently opened writer of the path; the stack lets a script open one
        // path twice and close it twice.
        s.write_closed(held.back());
        held.pop_back();
      } else if (verb == "seen")
        s.ledger.observe(P(a.c_str()), {std::stoull(b), 1});
      else if (verb == "empty")
        empty_copies.insert(P(a.c_str()));
      else if (verb == "saved")
        saved_outdated(s, P(a.c_str()));
      else
        s.record(parse_op(line.substr(line.find(' ') + 1)));
    }
  }

  // Settles the first running save of the path with a Saved outcome whose flags the script's
  // "saved" verb relies on to mark the upload as outdated; only one save is settled, and the test
  // fails if none runs.
  static void saved_outdated(State& s, const RelPath& path) {
    for (Seq seq : s.journal.running) {
      const auto* save = std::get_if<Save>(&s.journal.plans.at(seq).plan.v);
      if (!save || save->path != path) continue;
      s.settle(seq, play::outcome::Saved{model::Observation{1, 1}, std::nullopt, true, false});
      return;
    }
    ADD_FAILURE() << "no save of " << path << " runs";
  }
};

}  // namespace

// Each case's wake-ups follow from its last relevant event: writes at 0, 100, 200 release at 450,
// 250 ms after the last; an open file written at 4000 waits until 9000, 5 s later; an emptied copy
// written again at 1000 waits until 3000.
TEST_F(StepTest, DebounceAndHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
  };
  const Case cases[] = {
      {"a burst is released once it pauses",
       {"0 w a", "100 w a", "200 w a", "300 step => [] [w a] @450", "450 step => [save a (new)] [] @-"}},
      {"a mixed burst waits for its quiet period",
       {"0 c a", "100 w b", "200 step => [] [c a, w b] @350", "349 step => [] [c a, w b] @350",
        "350 step => [save a (new), save b (new)] [] @-"}},
      {"a file open for writing is held 5 s after each write",
       {"0 open a", "0 w a", "1000 step => [] [w a] @5000", "4999 step => [] [w a] @5000",
        "6000 step => [save a (new)] [] @-"}},
      {"an emptied copy of a known file is held 2 s, moving with newer writes",
       {"0 seen a 100", "0 empty a", "0 w a", "300 step => [] [w a] @2000", "1000 w a",
        "1300 step => [] [w a] @3000", "2999 step => [] [w a] @3000", "3000 step => [save a] [] @-"}},
      {"an emptied copy of a file known as empty is no reason to wait",
       {"0 seen a 0", "0 empty a", "0 w a", "300 step => [save a] [] @-"}},
      {"a new file written every 2 s while open waits with its creation until the writes pause",
       {"0 open a", "0 c a", "2000 w a", "4000 w a", "5100 step => [] [c a, w a] @9000", "6000 w a",
        "8000 w a", "10000 w a", "12000 step => [] [c a, w a] @15000", "14999 step => [] [c a, w a] @15000",
        "15000 step => [save a (new)] [] @-"}},
      {"or until it is closed",
       {"0 open a", "0 c a", "2000 w a", "4000 w a", "4100 step => [] [c a, w a] @9000", "4200 close a",
        "4200 step => [save a (new)] [] @-"}},
      {"writes going on across an upload they outdate hold the write it journals again",
       {"0 open a", "0 w a", "5000 step => [save a (new)] [] @-", "6000 w a", "7000 w a", "8000 saved a",
        "9000 w a", "10000 w a", "11000 step => [] [w a, w a] @15000", "13500 step => [] [w a, w a] @15000",
        "15000 step => [save a] [] @-"}},
      {"a write journaled again after an outdated upload is as old as the last write",
       {"0 open a", "0 w a", "5000 step => [save a (new)] [] @-", "6000 w a", "7000 saved a",
        "10999 step => [] [w a, w a] @11000", "11000 step => [save a] [] @-"}},
      {"a later operation on a held path waits with it",
       {"0 open a", "0 w a", "10 mv a b", "300 step => [] [w a, mv a->b] @5000"}},
      {"so does one below it", {"0 open a", "0 w a", "10 c a/b", "300 step => [] [w a, c a/b] @5000"}},
      {"and one above it, but not a neighbour",
       {"0 open a/b", "0 w a/b", "10 w a", "20 w a0", "30 w a-x",
        "300 step => [save a-x (new), save a0 (new)] [w a/b, w a] @5000"}},
      {"unrelated operations go ahead",
       {"0 open a", "0 w a", "10 w b", "300 step => [save b (new)] [w a] @5000",
        "5000 step => [save b (new), save a (new)] [] @-"}},
      {"a forced step skips the debounce and the timed holds",
       {"0 open a", "0 w a", "1 forced => [save a (new)] [] @-"}},
      {"a forced step still waits for a running plan",
       {"0 w a", "300 step => [save a (new)] [] @-", "400 w a", "401 w c",
        "402 forced => [save a (new), save c (new)] [w a] @-"}},
      {"ignored names are never planned",
       {"0 w node_modules/x", "0 w y", "300 step => [save y (new)] [] @-"}},
  };
  // A removed database and cleared empty copies keep each case from seeing the journal or holds of
  // the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    empty_copies.clear();
    State s = open();
    run(s, c.script);
  }
}

// A write every 200 ms with a step 100 ms later always pushes the wake to the last write plus 250
// ms, so nothing is released in the whole minute; after the last write at 60000 the save appears
// at 60250 and not at 60249.
TEST_F(StepTest, ContinuousRepeatsOfOneWriteAreNeverReleasedWhileTheyGoOn) {
  State s = open();
  for (long t = 0; t <= 60000; t += 200) {
    at(t);
    s.record(parse_op("w a"));
    at(t + 100);
    auto r = step(s);
    ASSERT_EQ(plans_text(s), "") << t;
    ASSERT_EQ(r.wake.at, instant(t + 250));
  }
  at(60249);
  step(s);
  EXPECT_EQ(plans_text(s), "");
  at(60250);
  step(s);
  EXPECT_EQ(plans_text(s), "save a (new)");
}

// The loop records one operation every period and steps half a period later; the first step that
// plans something, or leaves nothing pending, must fall in the period containing the release time,
// for example between 2000 and 2100 for writes every 100 ms.
TEST_F(StepTest, ABurstIsReleasedAfterTwoSecondsAndARemovalBurstAfterThirty) {
  struct Case {
    const char* name;
    std::vector<const char*> cycle;
    long every;
    long release;
  };
  const Case cases[] = {
      {"writes alternating between two files", {"w a", "w b"}, 100, 2000},
      {"removals of different files", {"rm r1", "rm r2", "rm r3", "rm r4"}, 200, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    State s = open();
    // Observing r1 to r4 makes the removals refer to files the ledger knows.
    for (int i = 0; i < 4; ++i) s.ledger.observe(RelPath(fmt::format("r{}", i + 1)), {1, 1});
    for (long t = 0, i = 0;; t += c.every, ++i) {
      at(t);
      // A removal already released can be recorded again once its file is gone.
      s.record(parse_op(c.cycle[i % c.cycle.size()]));
      at(t + c.every / 2);
      auto r = step(s);
      // While still held, each step must ask to be woken no later than the release time.
      if (!s.journal.plans.empty() || s.journal.pending.empty()) {
        EXPECT_GE(t + c.every / 2, c.release);
        EXPECT_LT(t + c.every / 2, c.release + c.every);
        break;
      }
      ASSERT_LE(t, c.release);
      ASSERT_TRUE(r.wake.at.has_value());
      EXPECT_LE(*r.wake.at, instant(c.release));
    }
  }
}

TEST_F(StepTest, FoldPullsEveryIdlePlanConnectedToTheReleasedOperations) {
  State s = open();
  s.ledger.observe(P("b"), {1, 1});
  // Six plans are admitted with sequence numbers in list order, so indexes 0 to 5 below name them.
  auto numbered = s.ledger.journal_swap(
      {}, {},
      {Save{std::nullopt, P("a"), std::nullopt}, Remove{P("docs"), true}, Move{P("b"), P("a/c"), {1, 1}},
       Save{std::nullopt, P("x"), std::nullopt}, Save{std::nullopt, P("docs/y"), std::nullopt},
       Save{std::nullopt, P("n"), P("b")}});
  s.journal.admit(numbered, s.now());
  s.record(parse_op("w a"));
  s.record(parse_op("w docs/z"));
  at(300);
  log::Capture capture;
  auto r = step(s, 0);
  EXPECT_TRUE(r.start.empty());
  // a touches plan 1 and, beneath it, plan 3; plan 6 shares b with plan 3.
  // The folder removal is never folded; x and the sibling docs/y are unrelated.
  EXPECT_EQ(plans_text(s),
            "rmdir docs, save x (new), save docs/y (new), move b->a/c, save a (new), save docs/z (new), save "
            "n (new) <b");
  // The fold retires the save of a, the move b->a/c and the save of n, and keeps the folder
  // removal, x and docs/y under their old numbers.
  for (std::size_t i : {0, 2, 5}) EXPECT_FALSE(s.journal.plans.contains(numbered[i].first)) << i;
  for (std::size_t i : {1, 3, 4}) EXPECT_TRUE(s.journal.plans.contains(numbered[i].first)) << i;
  EXPECT_TRUE(
      capture.contains(log::Level::Info,
                       "journal [w a, w docs/z] -> [move b->a/c, save a (new), save docs/z (new), save n "
                       "(new) <b]"));
  // The rows of the kept plans stay first in sequence order; the fold's new plans follow, and the
  // write markers are gone.
  EXPECT_THAT(korvel_test::sql_rows(db, "SELECT op, path FROM journal ORDER BY seq"),
              ElementsAre("d|docs", "s|x", "s|docs/y", "m|b", "s|a", "s|docs/z", "s|n"));
  EXPECT_TRUE(s.journal.written.empty());
}

// An ignored path is never planned, so its marker row, its place in written and its local-only
// status all remain, and the step reports idle.
TEST_F(StepTest, AnIgnoredFileKeepsItsMarkerAndStaysLocalOnly) {
  State s = open();
  s.record(parse_op("w node_modules/x"));
  at(300);
  auto r = step(s);
  EXPECT_EQ(plans_text(s), "");
  EXPECT_TRUE(r.idle);
  EXPECT_THAT(korvel_test::sql_rows(db, "SELECT op, path FROM journal"), ElementsAre("w|node_modules/x"));
  EXPECT_TRUE(s.journal.written.contains(P("node_modules/x")));
  EXPECT_TRUE(s.ledger.local_only.contains(P("node_modules/x")));
}

// Each case admits plans, marks some running and pushes some due times into the future, then
// checks which plans one step starts, in order, and the wake-up it notes.
TEST_F(StepTest, Schedule) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<Plan> plans;
    std::vector<std::size_t> running;       // indexes into plans
    std::map<std::size_t, long> due_in_ms;  // indexes into plans
    std::size_t limit;
    std::vector<std::size_t> started;  // indexes into plans
    long wake;                         // ms, -1: none
  };
  const Case cases[] = {
      {"a running plan holds back nested paths",
       {Save{std::nullopt, P("a"), std::nullopt}, Save{std::nullopt, P("a/b"), std::nullopt},
        Save{std::nullopt, P("c"), std::nullopt}},
       {0},
       {},
       4,
       {2},
       -1},
      {"a plan waiting for its back-off holds back nothing unrelated",
       {Save{std::nullopt, P("a"), std::nullopt}, Save{std::nullopt, P("b"), std::nullopt}},
       {},
       {{0, 20000}},
       4,
       {1},
       20000},
      {"a waiting plan still holds back its own path without noting a wake-up",
       {Save{std::nullopt, P("a"), std::nullopt}, Remove{P("a"), false}},
       {},
       {{0, 20000}},
       4,
       {},
       20000},
      {"a folder removal holds back what lies beneath it",
       {Remove{P("d"), true}, Save{std::nullopt, P("d/x"), std::nullopt},
        Save{std::nullopt, P("dx"), std::nullopt}},
       {},
       {},
       4,
       {0, 2},
       -1},
      {"a delta base counts as a path",
       {Save{std::nullopt, P("a"), std::nullopt}, Save{std::nullopt, P("b"), P("a")}},
       {},
       {},
       4,
       {0},
       -1},
      {"the limit caps what starts",
       {Save{std::nullopt, P("a"), std::nullopt}, Save{std::nullopt, P("b"), std::nullopt},
        Save{std::nullopt, P("c"), std::nullopt}},
       {},
       {},
       2,
       {0, 1},
       -1},
      {"with limit 0 nothing starts but wake-ups are noted",
       {Save{std::nullopt, P("a"), std::nullopt}, Save{std::nullopt, P("b"), std::nullopt}},
       {},
       {{1, 3000}},
       0,
       {},
       3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    at(0);
    State s = open();
    auto numbered = s.ledger.journal_swap({}, {}, c.plans);
    s.journal.admit(numbered, s.now());
    for (auto i : c.running) s.journal.running.insert(numbered[i].first);
    // A due time in the future stands for a back-off; the step must note it as a wake-up even when
    // the plan cannot start.
    for (auto [i, ms] : c.due_in_ms) s.journal.plans.set_due(numbered[i].first, instant(ms));
    auto r = step(s, c.limit);
    std::vector<Seq> want;
    for (auto i : c.started) want.push_back(numbered[i].first);
    std::vector<Seq> got;
    for (const auto& [seq, plan] : r.start) {
      got.push_back(seq);
      EXPECT_TRUE(s.journal.running.contains(seq));
      EXPECT_EQ(plan, s.journal.plans.at(seq).plan);
    }
    EXPECT_EQ(got, want);
    // Both sides are turned into optional instants so that "no wake-up" compares equal to a case
    // wake of -1.
    EXPECT_EQ(r.wake.at ? std::optional(*r.wake.at) : std::nullopt,
              c.wake < 0 ? std::nullopt : std::optional(instant(c.wake)));
    // No case is idle after the step, since every one still holds admitted plans.
    EXPECT_FALSE(r.idle);
  }
}

// A running plan keeps the state from being idle; only after settle with a Saved outcome does the
// next step report idle.
TEST_F(StepTest, IdleOnlyWhenNothingIsLeft) {
  State s = open();
  s.record(parse_op("w a"));
  at(300);
  auto r = step(s);
  ASSERT_EQ(r.start.size(), 1u);
  EXPECT_FALSE(r.idle);  // running
  EXPECT_FALSE(step(s).idle);
  s.settle(r.start[0].first, play::outcome::Saved{});
  EXPECT_TRUE(step(s).idle);
}

// Combining keeps the stronger release, free then hold then blocked, and of two holds the later
// instant, as with hold(1 s) and hold(2 s) giving hold(2 s).
TEST(Release, CombineKeepsTheStronger) {
  using state::Release;
  auto t1 = clock::Instant{} + std::chrono::seconds(1);
  auto t2 = clock::Instant{} + std::chrono::seconds(2);
  struct Case {
    Release a, b, want;
  };
  const Case cases[] = {
      {Release::free(), Release::free(), Release::free()},
      {Release::free(), Release::hold(t1), Release::hold(t1)},
      {Release::hold(t2), Release::free(), Release::hold(t2)},
      {Release::hold(t1), Release::hold(t2), Release::hold(t2)},
      {Release::hold(t2), Release::hold(t1), Release::hold(t2)},
      {Release::blocked(), Release::hold(t1), Release::blocked()},
      {Release::free(), Release::blocked(), Release::blocked()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.combine(c.b), c.want);
  // Blocked and free note no wake-up; among a hold at 2 s and a bare instant at 1 s, the earliest,
  // 1 s, is kept.
  state::Wake wake;
  wake.note(Release::blocked());
  wake.note(Release::free());
  EXPECT_FALSE(wake.at);
  wake.note(Release::hold(t2));
  wake.note(t1);
  wake.note(Release::hold(t2));
  EXPECT_EQ(wake.at, t1);
}

// A rewrite that the database refuses is logged and the step goes on from
// memory; nothing of it is stored, so the write's marker is still there and
// the write comes back after a restart.
TEST_F(StepTest, ARefusedRewriteRunsFromMemoryAndTheWriteSurvivesARestart) {
  {
    State s = open();
    s.record(parse_op("w a"));
    // The trigger refuses only plan rows, so the write's marker already stored stays while the
    // fold's rewrite fails.
    korvel_test::sql_exec(db,
                          "CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN NEW.op = 's' "
                          "BEGIN SELECT RAISE(ABORT, 'full'); END;");
    at(300);
    log::Capture capture;
    auto r = step(s);
    EXPECT_TRUE(capture.contains(log::Level::Error, "ledger journal: full"));
    ASSERT_EQ(r.start.size(), 1u);
    // The started plan is numbered from ledger::fallback_start, since the database gave it no
    // sequence number.
    EXPECT_GE(r.start[0].first, ledger::fallback_start);
    EXPECT_EQ(plans_text(s), "save a (new)");
    // Only the write marker is on disk, which is what brings the write back after the restart.
    EXPECT_THAT(korvel_test::sql_rows(db, "SELECT op, path FROM journal"), ElementsAre("w|a"));
  }
  korvel_test::sql_exec(db, "DROP TRIGGER refuse");
  State s = open();
  EXPECT_EQ(pending_text(s), "w a");
  at(600);
  step(s);
  EXPECT_EQ(plans_text(s), "save a (new)");
  // Once the trigger is dropped, the fold stores the save and takes the marker with it.
  EXPECT_THAT(korvel_test::sql_rows(db, "SELECT op, path FROM journal"), ElementsAre("s|a"));
}
