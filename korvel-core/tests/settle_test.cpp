#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/ledger/write_behind.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/log.hpp"
#include "support/journal.hpp"
#include "support/sql_rows.hpp"

using namespace korvel_core;
using namespace korvel_core::engine;
using namespace korvel_core::engine::play::outcome;
using korvel_core::path::RelPath;
using korvel_test::parse_op;
using korvel_test::pending_text;
using korvel_test::plans_text;
using ledger::Seq;
using model::Observation;
using model::Plan;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

RelPath P(const char* s) { return RelPath(s); }

class SettleTest : public korvel_test::JournalTest {
 protected:
  // A state whose journal holds `plan`, running; returns its seq.
  Seq running(State& s, Plan plan) {
    auto numbered = s.ledger.journal_swap({}, {}, {std::move(plan)});
    s.journal.admit(numbered, s.now());
    s.journal.running.insert(numbered[0].first);
    return numbered[0].first;
  }
  std::vector<std::string> rows(const std::string& sql) { return korvel_test::sql_rows(db, sql); }
  // Settles as the engine does: under the state lock, whose release then has
  // the writes it left behind committed.
  static bool settle(State& s, Seq seq, play::Outcome outcome) {
    const bool blocked = s.settle(seq, std::move(outcome));
    if (auto behind = s.ledger.behind()) behind->flush();
    return blocked;
  }
};

}  // namespace

TEST_F(SettleTest, OutcomesThatEndAPlan) {
  const Observation old{1, 10}, fresh{2, 20}, copy{3, 30};
  struct Case {
    const char* name;
    Plan plan;
    play::Outcome outcome;
    std::vector<std::string> observations;  // "path|size"
    std::vector<std::string> signatures;    // "path|hex"
    std::string pending;
    std::vector<std::string> log;  // "LEVEL message"
  };
  const Case cases[] = {
      {"saved, changed meanwhile",
       model::plan::Save{old, P("a/x"), std::nullopt},
       Saved{fresh, play::Signature{0xab}, true},
       {"a/x|2", "m|1"},
       {"a/x|AB", "m|EE", "m/in|EE"},
       "w a/x",
       {}},
      {"saved with nothing uploaded",
       model::plan::Save{std::nullopt, P("a/x"), std::nullopt},
       Saved{},
       {"m|1"},
       {"m|EE", "m/in|EE"},
       "",
       {}},
      {"diverted",
       model::plan::Save{old, P("a.txt"), std::nullopt},
       Diverted{fresh, copy, P("a (conflicted copy from h).txt"), play::Signature{0xcd}},
       {"a (conflicted copy from h).txt|3", "a.txt|2", "m|1"},
       {"a (conflicted copy from h).txt|CD", "m|EE", "m/in|EE"},
       "",
       {}},
      // The destination holds the version the move found, newer than the
      // one the ledger knew for the source (an upload of ours settled since).
      {"moved",
       model::plan::Move{P("m"), P("n"), old},
       Moved{fresh},
       {"n|2"},
       {"m/in|EE", "n|EE"},
       "",
       {"INFO moved m -> n"}},
      {"move lost without a conflict",
       model::plan::Move{P("m"), P("b"), old},
       MoveLost{std::nullopt, P("b"), false},
       {},
       {"m/in|EE"},
       "w b",
       {}},
      {"move lost in a conflict",
       model::plan::Move{P("m"), P("b"), old},
       MoveLost{fresh, std::nullopt, true},
       {"m|2"},
       {"m|EE", "m/in|EE"},
       "",
       {"WARN conflict on mv m->b"}},
      {"file removed", model::plan::Remove{P("m"), false}, Removed{}, {}, {}, "", {"INFO removed m"}},
      {"folder removed", model::plan::Remove{P("m"), true}, Removed{}, {}, {}, "", {"INFO removed m/"}},
      {"an outcome of the wrong kind only retires",
       model::plan::Remove{P("m"), false},
       Moved{old},
       {"m|1"},
       {"m|EE", "m/in|EE"},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    State s = open();
    s.ledger.observe(P("m"), old);
    s.ledger.sign_set(P("m"), {0xee});
    s.ledger.sign_set(P("m/in"), {0xee});
    Seq seq = running(s, c.plan);
    log::Capture capture;
    EXPECT_FALSE(settle(s, seq, c.outcome));
    EXPECT_TRUE(s.journal.plans.empty());
    EXPECT_TRUE(s.journal.running.empty());
    EXPECT_THAT(rows("SELECT count(*) FROM journal WHERE op != 'w'"), ElementsAre("0"));
    std::vector<std::string> observed;
    for (const auto& [p, o] : s.ledger.observations)
      observed.push_back(p.str() + "|" + std::to_string(o.size));
    EXPECT_EQ(observed, c.observations);
    EXPECT_EQ(rows("SELECT path, size FROM observations ORDER BY path"), c.observations);
    EXPECT_EQ(rows("SELECT path, hex(sig) FROM signatures ORDER BY path"), c.signatures);
    EXPECT_EQ(pending_text(s), c.pending);
    std::vector<std::string> logged;
    for (const auto& r : capture.records())
      if (r.target == "korvel_core::engine::state")
        logged.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    EXPECT_EQ(logged, c.log);
  }
}

TEST_F(SettleTest, ASaveChangedDuringItsUploadStaysLocalOnly) {
  State s = open();
  s.record(parse_op("w a/x"));
  at(300);
  auto started = step(s).start;
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(s.ledger.local_only.contains(P("a/x")));
  settle(s, started[0].first, Saved{Observation{1, 1}, std::nullopt, true});
  EXPECT_TRUE(s.ledger.local_only.contains(P("a/x")));
  EXPECT_THAT(rows("SELECT op, path FROM journal"), ElementsAre("w|a/x"));
  at(600);
  step(s);
  EXPECT_EQ(plans_text(s), "save a/x");
}

TEST_F(SettleTest, FailuresBackOffAndAreLogged) {
  State s = open();
  Seq seq = running(s, model::plan::Save{std::nullopt, P("a"), std::nullopt});
  const long waits[] = {10, 20, 40, 80, 160, 300, 300, 300};
  long now = 0;
  log::Capture capture;
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i + 1);
    at(now);
    EXPECT_TRUE(settle(s, seq, Failed{IoError::os(EIO)}));
    const auto& entry = s.journal.plans.at(seq);
    EXPECT_EQ(entry.attempts, i + 1);
    EXPECT_EQ(entry.due, instant(now + waits[i] * 1000));
    EXPECT_FALSE(s.journal.running.contains(seq));
    // Not runnable a moment before its due instant; runnable at it.
    at(now + waits[i] * 1000 - 1);
    EXPECT_TRUE(step(s).start.empty());
    at(now + waits[i] * 1000);
    ASSERT_EQ(step(s).start.size(), 1u);
    now += waits[i] * 1000;
  }
  auto records = capture.records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "replay save a (new): Input/output error (os error 5)");
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(records[1].message, "replay save a (new) (attempt 2): Input/output error (os error 5)");
  EXPECT_EQ(records[2].message, "replay save a (new) (attempt 3): Input/output error (os error 5)");
}

TEST_F(SettleTest, DeferredRetriesInOneSecondWithoutCountingAnAttempt) {
  State s = open();
  Seq seq = running(s, model::plan::Move{P("a"), P("b"), {1, 1}});
  s.journal.plans.set_attempts(seq, 2);
  at(500);
  EXPECT_FALSE(settle(s, seq, Deferred{}));
  EXPECT_EQ(s.journal.plans.at(seq).due, instant(1500));
  EXPECT_EQ(s.journal.plans.at(seq).attempts, 2u);
  EXPECT_FALSE(s.journal.running.contains(seq));
}

// A save that met a conflict while its file was open for writing goes
// again when the last writer closes it, not on a timer, and at once when
// its writers are gone already; one deferred for another cause keeps the
// short wait.
TEST_F(SettleTest, ASaveDeferredForItsWritersIsDueWhenTheLastOneCloses) {
  State s = open();
  Seq waiting = running(s, model::plan::Save{std::nullopt, P("a"), std::nullopt});
  Seq frozen = running(s, model::plan::Save{std::nullopt, P("b"), std::nullopt});
  Seq closed = running(s, model::plan::Save{std::nullopt, P("c"), std::nullopt});
  const auto a1 = s.write_opened(P("a"));
  const auto a2 = s.write_opened(P("a"));
  const auto b = s.write_opened(P("b"));
  at(500);
  EXPECT_FALSE(settle(s, waiting, Deferred{.writers = true}));
  EXPECT_FALSE(settle(s, frozen, Deferred{}));
  EXPECT_FALSE(settle(s, closed, Deferred{.writers = true}));
  EXPECT_GT(s.journal.plans.at(waiting).due, instant(30'000));
  EXPECT_EQ(s.journal.plans.at(frozen).due, instant(1500));
  EXPECT_EQ(s.journal.plans.at(closed).due, instant(500));

  at(700);
  s.write_closed(a1);
  s.write_closed(b);
  EXPECT_GT(s.journal.plans.at(waiting).due, instant(30'000)) << "one writer is left";
  EXPECT_EQ(s.journal.plans.at(frozen).due, instant(1500));
  at(900);
  s.write_closed(a2);
  EXPECT_EQ(s.journal.plans.at(waiting).due, instant(900));
  EXPECT_EQ(s.journal.plans.at(waiting).attempts, 0u);
}

TEST_F(SettleTest, AnOutcomeForAPlanThatIsGoneIsDropped) {
  State s = open();
  Seq seq = running(s, model::plan::Save{std::nullopt, P("a"), std::nullopt});
  s.reset();
  log::Capture capture;
  EXPECT_FALSE(settle(s, seq, Failed{IoError::with_text(EIO, "x")}));
  EXPECT_FALSE(settle(s, seq, Saved{Observation{1, 1}, std::nullopt, true}));
  EXPECT_TRUE(s.ledger.observations.empty());
  EXPECT_TRUE(s.journal.pending.empty());
  EXPECT_THAT(capture.records(), IsEmpty());
}

// A file created inside a folder whose removal is running is held back until
// the removal settles; its marker row is all that keeps it across a crash.
TEST_F(SettleTest, AFileWrittenUnderAFolderBeingRemovedSurvivesTheRemovalAndARestart) {
  {
    State s = open();
    s.plan_delete_dir(P("docs"));
    auto started = step(s).start;
    ASSERT_EQ(started.size(), 1u);
    s.record(parse_op("c docs/new"));
    at(300);
    step(s);
    ASSERT_EQ(pending_text(s), "c docs/new");
    settle(s, started[0].first, Removed{});
    EXPECT_THAT(rows("SELECT op, path FROM journal"), ElementsAre("w|docs/new"));
    EXPECT_TRUE(s.ledger.local_only.contains(P("docs/new")));
  }
  State s = open();
  EXPECT_EQ(pending_text(s), "w docs/new");
  at(600);
  step(s);
  EXPECT_EQ(plans_text(s), "save docs/new (new)");
}

// The same for a file re-created at the source of a move while the move runs.
TEST_F(SettleTest, AFileRecreatedAtAMovedPathSurvivesTheMoveAndARestart) {
  {
    State s = open();
    s.ledger.observe(P("a"), {1, 1});
    s.record(parse_op("mv a b"));
    at(300);
    auto started = step(s).start;
    ASSERT_EQ(plans_text(s), "move a->b");
    s.record(parse_op("c a"));
    settle(s, started[0].first, Moved{{1, 1}});
    EXPECT_EQ(s.ledger.observations.count(P("b")), 1u);
    // The new "a" is not what moved: "b" holds the server's file, and no
    // marker may send it up again.
    EXPECT_THAT(rows("SELECT path FROM journal WHERE op = 'w'"), ElementsAre("a"));
    EXPECT_FALSE(s.ledger.local_only.contains(P("b")));
  }
  State s = open();
  EXPECT_TRUE(s.journal.written.contains(P("a")));
  at(600);
  step(s);
  EXPECT_THAT(plans_text(s), ::testing::HasSubstr("save a (new)"));
}

// An upload that ends (or finds nothing to send) after its content was
// changed, moved or removed: the write goes back into the journal ahead of
// what came after it, following the content to where it is now, and what is
// folded then is what the user did, in order, also across a restart.
TEST_F(SettleTest, AnOutdatedUploadFollowsItsContentThroughLaterOperations) {
  const Observation old{3, 10}, uploaded{100, 20};
  struct Case {
    const char* name;
    bool known;                     // the server held "a" before the upload
    std::vector<const char*> after;  // recorded while the upload ran
    Saved outcome;
    const char* plans;    // folded after the settle
    const char* markers;  // write marker rows after the settle
  };
  const Case cases[] = {
      {"removed during its upload", false, {"rm a"}, Saved{uploaded, std::nullopt, true, true}, "remove a", ""},
      {"removed before it ran", false, {"rm a"}, Saved{std::nullopt, std::nullopt, true, true}, "", ""},
      {"moved before it ran", true, {"mv a b"}, Saved{std::nullopt, std::nullopt, true, true},
       "save b (new) <a, remove a", "b"},
      {"moved during its upload", false, {"mv a b"}, Saved{uploaded, std::nullopt, true, true},
       "save b (new) <a, remove a", "b"},
      {"moved on twice", true, {"mv a b", "mv b c"}, Saved{std::nullopt, std::nullopt, true, true},
       "save c (new) <a, remove a", "c"},
      {"moved, and another file took the new name", true, {"mv a b", "mv z b"},
       Saved{std::nullopt, std::nullopt, true, true}, "save b (new), remove a", ""},
      {"edited during its upload", true, {}, Saved{uploaded, std::nullopt, true, false}, "save a", "a"},
      {"vanished with nothing to explain it", true, {}, Saved{std::nullopt, std::nullopt, true, true}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    at(0);
    State s = open();
    if (c.known) s.ledger.observe(P("a"), old);
    s.record(parse_op("w a"));
    at(300);
    auto started = step(s).start;
    ASSERT_EQ(started.size(), 1u);
    for (const char* op : c.after) s.record(parse_op(op));
    settle(s, started[0].first, c.outcome);
    (void)s.ledger.sign_get(P("a"));  // commits the observations written behind, as the ledger's thread would
    EXPECT_EQ(korvel_test::sql_rows(db, "SELECT group_concat(path, ',') FROM (SELECT path FROM journal WHERE op = 'w' ORDER BY path)"),
              std::vector<std::string>{c.markers[0] ? c.markers : "NULL"});
    {
      // What a crash right now would leave behind folds the same way.
      State again = open();
      at(600);
      step(again, 0);
      EXPECT_EQ(plans_text(again), c.plans) << "after a restart";
    }
    at(600);
    step(s, 0);
    EXPECT_EQ(plans_text(s), c.plans);
  }
}

// A replay that no retry can mend is dropped instead of holding back every
// later change to its paths; a save's content stays local and marked.
TEST_F(SettleTest, ALastingFailureDropsThePlanAndKeepsTheLocalContent) {
  struct Case {
    const char* name;
    IoError error;
    bool dropped;
  };
  auto status = [](unsigned code) {
    return IoError(remote::error::Error(remote::error::Api{"unexpected status", code}));
  };
  const Case cases[] = {
      {"name too long for the cache", IoError::os(ENAMETOOLONG), true},
      {"refused by the server", status(400), true},
      {"conflicting with a folder", status(409), true},
      {"server error", status(503), false},
      {"transport", IoError::os(EIO), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    at(0);
    State s = open();
    s.record(parse_op("w a"));
    at(300);
    auto started = step(s).start;
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(settle(s, started[0].first, Failed{c.error}), !c.dropped);
    EXPECT_EQ(s.journal.plans.empty(), c.dropped);
    EXPECT_TRUE(s.ledger.local_only.contains(P("a")));
    if (c.dropped) {
      EXPECT_THAT(rows("SELECT op, path FROM journal"), ElementsAre("w|a"));
      EXPECT_TRUE(step(s).idle) << "nothing left to hold anything back";
    }
  }
}
