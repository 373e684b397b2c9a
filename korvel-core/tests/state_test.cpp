#include "engine/state/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>

#include "engine/ledger/write_behind.hpp"
#include "korvel_core/log.hpp"
#include "support/journal.hpp"
#include "support/privileges.hpp"
#include "support/sql_rows.hpp"

using namespace korvel_core;
using namespace korvel_core::engine;
using korvel_core::path::RelPath;
using korvel_test::parse_op;
using korvel_test::pending_text;
using korvel_test::plans_text;
using korvel_test::sql_exec;
using korvel_test::sql_rows;
using ledger::Seq;
using model::Plan;
namespace sqlite = korvel_core::engine::sqlite;
using model::plan::Move;
using model::plan::Remove;
using model::plan::Save;
using ::testing::ElementsAre;

namespace {

RelPath P(const char* s) { return RelPath(s); }

std::vector<std::string> texts(const std::set<RelPath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.str());
  return out;
}

class StateTest : public korvel_test::JournalTest {
 protected:
  std::vector<std::string> rows(const std::string& sql) { return sql_rows(db, sql); }
};

}  // namespace

TEST_F(StateTest, WhatWasJournaledComesBackAfterARestartInOrderAndDueAtOnce) {
  {
    State s = open();
    s.ledger.observe(P("old"), {5, 5});
    for (const char* op : {"c a", "w b", "rm old"}) s.record(parse_op(op));
    at(3000);
    step(s, 0);
    ASSERT_EQ(plans_text(s), "save a (new), save b (new), remove old");
    // A failure's back-off is not kept across a restart.
    auto started = step(s, 1).start;
    ASSERT_EQ(started.size(), 1u);
    s.settle(started[0].first, play::outcome::Failed{IoError::with_text(EIO, "io")});
    s.record(parse_op("w c"));
  }
  at(10000);
  log::Capture capture;
  State s = open();
  EXPECT_TRUE(capture.contains(log::Level::Info, "recovered 3 pending plans"));
  EXPECT_EQ(plans_text(s), "save a (new), save b (new), remove old");
  for (const auto& [seq, entry] : s.journal.plans) {
    EXPECT_EQ(entry.due, instant(10000));
    EXPECT_EQ(entry.attempts, 0u);
  }
  EXPECT_EQ(pending_text(s), "w c");
  EXPECT_EQ(texts(s.journal.written), std::vector<std::string>{"c"});
  EXPECT_FALSE(s.ledger.unreadable);
  auto started = step(s, 4).start;
  EXPECT_EQ(started.size(), 3u);
}

TEST_F(StateTest, RecordKeepsOneMarkerPerPathAndFollowsMovesAndRemovals) {
  State s = open();
  at(0);
  s.record(parse_op("w a"));
  at(100);
  s.record(parse_op("w a"));
  EXPECT_EQ(pending_text(s), "w a");
  EXPECT_EQ(s.journal.pending.back().first, instant(100));
  s.record(parse_op("c a"));
  EXPECT_EQ(pending_text(s), "w a, c a");
  EXPECT_THAT(rows("SELECT op, path FROM journal"), ElementsAre("w|a"));

  s.record(parse_op("mv a b"));
  EXPECT_THAT(rows("SELECT path FROM journal WHERE op = 'w'"), ElementsAre("b"));
  EXPECT_EQ(texts(s.journal.written), std::vector<std::string>{"b"});
  EXPECT_EQ(texts(s.ledger.local_only), std::vector<std::string>{"b"});

  s.record(parse_op("rm b"));
  EXPECT_THAT(rows("SELECT count(*) FROM journal WHERE op = 'w'"), ElementsAre("0"));
  EXPECT_THAT(rows("SELECT op, path, dest FROM journal ORDER BY seq"), ElementsAre("M|a|b", "R|b|NULL"));
  EXPECT_TRUE(s.journal.written.empty());
  EXPECT_TRUE(s.ledger.local_only.empty());
  EXPECT_EQ(pending_text(s), "w a, c a, mv a->b, rm b");
}

// A move or removal acknowledged to the application is on disk at once,
// not only once the debounce has folded it into plans: a crash in between
// must not undo it.
TEST_F(StateTest, MovesAndRemovalsAreOnDiskBeforeTheyAreFolded) {
  {
    State s = open();
    for (const char* p : {"a", "b", "c", "d"}) s.ledger.observe(P(p), {1, 1});
    for (const char* op : {"w a", "mv a e", "rm b", "mv c f", "w f", "rm d", "c d"}) s.record(parse_op(op));
    // The crash comes before any step.
  }
  State s = open();
  EXPECT_EQ(pending_text(s), "mv a->e, rm b, mv c->f, rm d, w e, w f, w d");
  at(300);
  step(s, 0);
  EXPECT_EQ(plans_text(s), "save d, save e (new) <a, save f (new) <c, remove a, remove b, remove c");
  EXPECT_THAT(rows("SELECT count(*) FROM journal WHERE op IN ('M', 'R')"), ElementsAre("0"))
      << "the fold takes the rows of what it folded";
}

// What exists only here is known as soon as the journal is read back: the
// cache is pruned of everything else before anything is folded, and a file
// whose planned content was moved or removed just before the crash must be
// found where that content went.
TEST_F(StateTest, AfterARestartTheLocalContentIsWhereThePendingMovesTookIt) {
  struct Case {
    const char* name;
    std::vector<const char*> planned;  // folded into plans before the crash
    std::vector<const char*> after;    // journaled after that
    std::vector<std::string> local;
  };
  for (const Case& c : {Case{"a planned edit moved", {"w a"}, {"mv a b"}, {"b"}},
                        Case{"moved twice", {"w a"}, {"mv a b", "mv b c"}, {"c"}},
                        Case{"a planned new file moved", {"c a"}, {"mv a b"}, {"b"}},
                        Case{"a planned edit removed", {"w a"}, {"rm a"}, {}},
                        Case{"moved, then a file written in its place", {"w a"}, {"mv a b", "c a"}, {"a", "b"}},
                        Case{"an unplanned edit moved", {}, {"w a", "mv a b"}, {"b"}}}) {
    SCOPED_TRACE(c.name);
    for (const char* side : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(db.string() + side);
    at(0);
    {
      State s = open();
      s.ledger.observe(P("a"), {1, 1});
      for (const char* op : c.planned) s.record(parse_op(op));
      at(3000);
      step(s, 0);
      for (const char* op : c.after) s.record(parse_op(op));
      ASSERT_EQ(texts(s.ledger.local_only), c.local) << "before the crash";
    }
    State s = open();
    EXPECT_EQ(texts(s.ledger.local_only), c.local);
  }
}

// Only the rows of the operations folded go; one still held keeps its own,
// and the marker of its path.
TEST_F(StateTest, AHeldOperationKeepsItsRowsWhenTheOthersAreFolded) {
  State s = open();
  s.ledger.observe(P("a"), {1, 1});
  s.record(parse_op("mv a b"));
  s.write_opened(P("c"));
  at(100);
  s.record(parse_op("w c"));
  s.record(parse_op("rm c"));
  s.record(parse_op("w c"));
  at(400);
  step(s, 0);
  EXPECT_EQ(plans_text(s), "move a->b");
  EXPECT_EQ(pending_text(s), "w c, rm c, w c");
  EXPECT_THAT(rows("SELECT op, path FROM journal WHERE op != 'm' ORDER BY seq"), ElementsAre("R|c", "w|c"));
}

// A change the journal on disk refuses (a full disk) is refused to the
// caller as well, and leaves nothing behind in memory.
TEST_F(StateTest, AChangeTheJournalCannotStoreIsRefused) {
  State s = open();
  s.ledger.observe(P("a"), {1, 1});
  ASSERT_TRUE(s.record(parse_op("w kept")));
  (void)s.ledger.sign_get(P("a"));  // commits what waits behind, as the ledger's thread would
  sql_exec(db, "CREATE TRIGGER full BEFORE INSERT ON journal BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  log::Capture capture;
  for (const char* op : {"w b", "c b", "mv a b", "rm a"}) {
    SCOPED_TRACE(op);
    EXPECT_FALSE(s.record(parse_op(op)));
  }
  EXPECT_TRUE(s.record(parse_op("c kept"))) << "a path already marked needs no new row";
  EXPECT_EQ(pending_text(s), "w kept, c kept");
  EXPECT_EQ(texts(s.journal.written), std::vector<std::string>{"kept"});
  EXPECT_EQ(texts(s.ledger.local_only), std::vector<std::string>{"kept"});
}

TEST_F(StateTest, WriteCounts) {
  State s = open();
  s.write_closed(7);
  EXPECT_TRUE(s.journal.writers.empty());
  const auto first = s.write_opened(P("a"));
  const auto second = s.write_opened(P("a"));
  EXPECT_NE(first, second);
  s.write_closed(first);
  EXPECT_EQ(s.journal.writers.at(P("a")), 1u);
  s.write_closed(first);
  EXPECT_EQ(s.journal.writers.at(P("a")), 1u) << "a second close of the same writer counts for nothing";
  s.write_closed(second);
  EXPECT_TRUE(s.journal.writers.empty());
}

// What is pending when a folder goes is folded first, held or not: a file
// moved out of the folder must reach its new name on the server before the
// folder's removal takes it along.
TEST_F(StateTest, AFolderDeletionFoldsPendingWorkFirstAndJournalsOneRemoval) {
  State s = open();
  s.ledger.observe(P("docs/y"), {1, 1});
  s.write_opened(P("z"));
  at(0);
  s.record(parse_op("w docs/a"));
  at(10);
  s.record(parse_op("mv x docs/x"));
  at(20);
  s.record(parse_op("mv docs/y y"));
  at(30);
  s.record(parse_op("w z"));
  at(40);
  s.plan_delete_dir(P("docs"));
  EXPECT_EQ(pending_text(s), "");
  EXPECT_EQ(plans_text(s), "move docs/y->y, save z (new), rmdir docs");
  EXPECT_TRUE(s.journal.written.empty());
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"), ElementsAre("m|docs/y", "s|z", "d|docs"));
  EXPECT_EQ(texts(s.ledger.local_only), std::vector<std::string>{"z"});
  std::vector<std::string> started;
  for (const auto& [seq, plan] : step(s).start) started.push_back(model::to_string(plan));
  EXPECT_EQ(started, (std::vector<std::string>{"move docs/y->y", "save z (new)"})) << "the removal waits for the move";
}

// A move out of the folder that a running upload holds back (an upload of
// its destination) is planned before the removal all the same, with the
// operations it shares a path with; unrelated held work stays pending.
TEST_F(StateTest, AFolderDeletionPlansAMoveOutThatARunningUploadHoldsBack) {
  State s = open();
  s.ledger.observe(P("docs/y"), {1, 1});
  s.ledger.observe(P("z"), {2, 2});
  s.ledger.observe(P("q"), {3, 3});
  auto numbered = s.ledger.journal_swap({}, {}, {Save{model::Observation{2, 2}, P("z"), std::nullopt},
                                                 Save{model::Observation{3, 3}, P("q"), std::nullopt}});
  for (const auto& [seq, plan] : numbered) s.journal.running.insert(seq);
  s.journal.admit(numbered, s.now());
  at(0);
  s.record(parse_op("w z"));
  s.record(parse_op("w q"));
  s.record(parse_op("mv docs/y z"));
  at(10);
  s.plan_delete_dir(P("docs"));
  EXPECT_EQ(pending_text(s), "w q");
  EXPECT_EQ(plans_text(s), "save z, save q, move docs/y->z, rmdir docs");
  EXPECT_TRUE(step(s).start.empty()) << "the move waits for the upload of z, the removal for the move";
}

TEST_F(StateTest, AFolderDeletionKeepsRunningPlansMovesAndPlansReachingOutside) {
  State s = open();
  auto numbered = s.ledger.journal_swap(
      {}, {},
      {Save{std::nullopt, P("docs/run"), std::nullopt}, Move{P("docs/a"), P("docs/b"), {1, 1}},
       Save{std::nullopt, P("docs/c"), P("docs/old")}, Save{std::nullopt, P("docs/d"), P("elsewhere")},
       Remove{P("docsx"), false}});
  s.journal.running.insert(numbered[0].first);
  s.journal.admit(numbered, s.now());
  s.plan_delete_dir(P("docs"));
  EXPECT_EQ(
      plans_text(s),
      "save docs/run (new), move docs/a->docs/b, save docs/d (new) <elsewhere, remove docsx, rmdir docs");
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"),
              ElementsAre("s|docs/run", "m|docs/a", "s|docs/d", "r|docsx", "d|docs"));
}

// The retired plans, the cleared markers and the folder removal are stored
// together or not at all: a store that fails half-way must not leave the
// markers gone without the removal that explains them.
TEST_F(StateTest, AFolderDeletionIsStoredAtomically) {
  State s = open();
  auto numbered = s.ledger.journal_swap({}, {}, {Save{std::nullopt, P("docs/old"), std::nullopt}});
  s.journal.admit(numbered, s.now());
  s.record(parse_op("w docs/a"));
  korvel_test::sql_exec(db,
                        "CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN NEW.op = 'd' "
                        "BEGIN SELECT RAISE(ABORT, 'full'); END;");
  {
    log::Capture capture;
    s.plan_delete_dir(P("docs"));
    EXPECT_TRUE(capture.contains(log::Level::Error, "ledger journal: full"));
  }
  EXPECT_EQ(plans_text(s), "rmdir docs");
  // The pending write was folded first, in a transaction of its own; the
  // plans the removal retires stay with it.
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"), ElementsAre("s|docs/old", "s|docs/a"));

  korvel_test::sql_exec(db, "DROP TRIGGER refuse");
  State again = open();
  again.plan_delete_dir(P("docs"));
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"), ElementsAre("d|docs"));
}

TEST_F(StateTest, TheMountRootIsNeverRemoved) {
  State s = open();
  s.record(parse_op("w a"));
  log::Capture capture;
  s.plan_delete_dir(RelPath());
  EXPECT_EQ(plans_text(s), "");
  EXPECT_EQ(pending_text(s), "w a");
  EXPECT_THAT(rows("SELECT op, path FROM journal"), ElementsAre("w|a"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "refusing to remove the mount root"));
}

TEST_F(StateTest, ViewFollowsMovesWritesAndRemovals) {
  const model::Observation seen{7, 70};
  struct Case {
    const char* name;
    std::vector<Plan> plans;
    std::vector<const char*> pending;
    std::map<std::string, std::string> fates;  // path -> "gone" or "upstream@seen.size"
    std::vector<std::string> local;
  };
  const Case cases[] = {
      {"planned move", {Move{P("a"), P("b"), seen}}, {}, {{"a", "gone"}, {"b", "a@7"}}, {}},
      {"planned move then written", {Move{P("a"), P("b"), seen}}, {"w b"}, {{"a", "gone"}}, {"b"}},
      {"chain of moves",
       {Move{P("a"), P("b"), seen}},
       {"mv b c"},
       {{"a", "gone"}, {"b", "gone"}, {"c", "a@7"}},
       {}},
      {"unobserved move", {}, {"mv u v"}, {{"u", "gone"}}, {}},
      {"observed move pending", {}, {"mv o p"}, {{"o", "gone"}, {"p", "o@3"}}, {}},
      {"save and folder removal",
       {Save{std::nullopt, P("s"), std::nullopt}, Remove{P("d"), true}},
       {},
       {{"d", "gone"}},
       {"s"}},
      {"local file moved", {}, {"c n", "mv n m"}, {{"n", "gone"}}, {"m"}},
      {"written then removed", {}, {"w r", "rm r"}, {{"r", "gone"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    State s = State::open(db, clock);
    s.ledger.observe(P("o"), {3, 30});
    Seq seq = 1;
    for (const auto& plan : c.plans) s.journal.admit({{seq++, plan}}, s.now());
    for (const char* op : c.pending) s.record(parse_op(op));
    auto [fates, local] = s.view();
    std::map<std::string, std::string> got;
    for (const auto& [p, fate] : fates) {
      if (auto* up = std::get_if<model::fate::Upstream>(&fate.v))
        got[p.str()] = up->upstream.str() + "@" + std::to_string(up->seen.size);
      else
        got[p.str()] = "gone";
    }
    EXPECT_EQ(got, c.fates);
    EXPECT_EQ(texts(local), c.local);
    s.refresh();
    EXPECT_EQ(texts(s.ledger.local_only), c.local);
  }
}

TEST_F(StateTest, OwedSampleRushAndReset) {
  State s = open();
  s.journal.admit({{1, Save{std::nullopt, P("a"), P("base")}}, {2, Move{P("m"), P("n"), {1, 1}}}},
                  instant(0));
  s.journal.running.insert(1);
  EXPECT_EQ(texts(s.owed()), (std::vector<std::string>{"a", "base", "m", "n"}));
  EXPECT_EQ(s.pending_sample(5), (std::vector<std::string>{"save a (new) <base", "move m->n"}));
  EXPECT_EQ(s.pending_sample(1).size(), 1u);
  at(5000);
  s.journal.plans.set_attempts(2, 3);
  s.rush();
  EXPECT_EQ(s.journal.plans.at(1).due, instant(5000));
  EXPECT_EQ(s.journal.plans.at(2).due, instant(5000));
  EXPECT_EQ(s.journal.plans.at(2).attempts, 3u);
  s.record(parse_op("w x"));
  s.write_opened(P("x"));
  s.reset();
  EXPECT_TRUE(s.journal.plans.empty() && s.journal.pending.empty() && s.journal.written.empty() &&
              s.journal.writers.empty() && s.journal.running.empty());
  EXPECT_THAT(rows("SELECT count(*) FROM journal"), ElementsAre("0"));
}

// An unreadable database is replaced by a fresh one. Its write-ahead log
// must go with it: a log left behind is replayed into the new file, which is
// then just as unreadable, and nothing would persist until the next start.
TEST_F(StateTest, AnUnreadableDatabaseIsReplacedTogetherWithItsSideFiles) {
  korvel_test::TempDir other;
  {
    auto donor = sqlite::Connection::open(other / "korvel.db");
    ASSERT_TRUE(donor.has_value());
    ASSERT_TRUE(donor
                    ->batch("PRAGMA journal_mode=WAL;"
                            "CREATE TABLE observations(path TEXT PRIMARY KEY, size, time);"
                            "INSERT INTO observations VALUES ('a', 'not a number', 1);")
                    .has_value());
    // Copied while the connection is open, so the rows live in the log only.
    for (const char* name : {"korvel.db", "korvel.db-wal", "korvel.db-shm"})
      std::filesystem::copy_file(other / name, dir / name);
  }
  korvel_test::write_file(dir / "korvel.db-journal", "junk");
  State s = open();
  EXPECT_TRUE(s.ledger.unreadable);
  EXPECT_TRUE(s.ledger.connected());
  EXPECT_TRUE(s.ledger.observations.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "korvel.db-journal"));
  s.ledger.observe(P("fresh"), {1, 1});
  s.ledger.behind()->flush();
  EXPECT_THAT(rows("SELECT path FROM observations"), ElementsAre("fresh"));

  // The old database is kept beside it, not deleted: what made the open fail
  // may have been the disk, not the file. (SQLite folds the log into it when
  // the failed connection closes.)
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("korvel.db.unreadable-"))
      aside.push_back(e.path().filename().string());
  ASSERT_FALSE(aside.empty());
  std::sort(aside.begin(), aside.end());
  EXPECT_TRUE(korvel_test::read_file(dir / aside[0]).starts_with("SQLite format 3"));
  EXPECT_NE(korvel_test::read_file(dir / aside[0]).find("not a number"), std::string::npos);
}

// The file, not its surroundings, was at fault: it is set aside either way,
// and the cache is told (through `unreadable`) that the ledger's knowledge is
// gone.
TEST_F(StateTest, DamagedDatabasesAreMovedAside) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& db)> damage;
    std::string kept;  // found in the file set aside
  };
  const Case cases[] = {
      {"garbage bytes", [](const auto& db) { korvel_test::write_file(db, std::string(8192, 'Z')); },
       std::string(8192, 'Z')},
      {"a database cut short",
       [](const auto& db) {
         korvel_test::sql_exec(db,
                               "PRAGMA journal_mode=TRUNCATE; CREATE TABLE filler(x);"
                               "INSERT INTO filler SELECT randomblob(3000) FROM (SELECT 1 UNION SELECT 2"
                               " UNION SELECT 3 UNION SELECT 4);");
         std::filesystem::resize_file(db, 5000);
       },
       "CREATE TABLE filler(x)"},
      {"a journal without the ledger's columns",
       [](const auto& db) { korvel_test::sql_exec(db, "CREATE TABLE journal(x);"); },
       "CREATE TABLE journal(x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::TempDir here;
    const auto path = here / "korvel.db";
    c.damage(path);

    State s = State::open(path, clock);

    EXPECT_TRUE(s.ledger.unreadable);
    EXPECT_FALSE(s.ledger.left_unread());
    EXPECT_TRUE(s.ledger.connected());
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(here.path())) {
      // The database itself, not its side files set aside with it.
      const std::string name = e.path().filename().string();
      if (name.starts_with("korvel.db.unreadable-") &&
          name.rfind('-') == std::string("korvel.db.unreadable").size())
        aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(korvel_test::read_file(aside[0]).find(c.kept) != std::string::npos);
  }
}

TEST_F(StateTest, ADamagedDatabaseThatCannotBeReplacedLeavesAStateInMemory) {
  korvel_test::write_file(db, std::string(8192, '\x5a'));
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
  std::optional<State> s;
  {
    korvel_test::WithoutPrivileges unprivileged;
    s.emplace(open());
  }
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  EXPECT_TRUE(s->ledger.unreadable);
  EXPECT_FALSE(s->ledger.connected());
  s->record(parse_op("w a"));
  at(3000);
  step(*s);
  EXPECT_EQ(plans_text(*s), "save a (new)");
}

// A database that cannot be opened for a cause outside the file keeps its
// journal of unsent edits: it stays where it is, byte for byte, the state
// runs on memory for this run, and once the cause is gone the next start
// reads every plan back. Nothing is set aside, so `unreadable` stays clear.
TEST_F(StateTest, ADatabaseThatCannotBeOpenedForACauseOutsideItIsLeftForTheNextStart) {
  using Undo = std::function<void()>;
  struct Case {
    const char* name;
    // Imposes the cause on the folder and the database; returns its removal.
    std::function<Undo(const std::filesystem::path& db)> impose;
    const char* error;  // SQLite's text for it
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"a read-only file",
       [](const fs::path& db) -> Undo {
         fs::permissions(db, fs::perms(0444));
         return [db] { fs::permissions(db, fs::perms(0644)); };
       },
       "attempt to write a readonly database"},
      {"a read-only folder",
       [](const fs::path& db) -> Undo {
         fs::permissions(db.parent_path(), fs::perms(0555));
         return [db] { fs::permissions(db.parent_path(), fs::perms(0755)); };
       },
       "attempt to write a readonly database"},
      {"a file size limit, as on a full disk",
       [](const fs::path&) -> Undo {
         auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
         rlimit old{};
         ::getrlimit(RLIMIT_FSIZE, &old);
         rlimit small = old;
         small.rlim_cur = 1024;
         EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
         return [old, old_handler] {
           ::setrlimit(RLIMIT_FSIZE, &old);
           std::signal(SIGXFSZ, old_handler);
         };
       },
       "disk I/O error"},
      {"a lock held by another program (after the 5 s busy time-out)",
       [](const fs::path& db) -> Undo {
         auto holder = std::make_shared<sqlite::Connection>();
         if (auto c = sqlite::Connection::open(db)) *holder = std::move(*c);
         EXPECT_TRUE(holder
                         ->batch("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                                 "INSERT INTO meta(name, value) VALUES ('held', 'yes');")
                         .has_value());
         return [holder] { *holder = sqlite::Connection(); };
       },
       "database is locked"},
  };
  long t = 0;
  auto later = [&](long ms) { at(t += ms); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::TempDir here;
    const fs::path path = here / "korvel.db";
    {
      State s = State::open(path, clock);
      s.ledger.observe(P("old"), {5, 5});
      for (const char* op : {"w a", "rm old"}) s.record(parse_op(op));
      later(3000);
      step(s, 0);
      s.record(parse_op("w b"));
      ASSERT_EQ(plans_text(s), "save a (new), remove old");
    }
    const std::string before = korvel_test::read_file(path);
    {
      struct Guard {
        Undo undo;
        ~Guard() {
          if (undo) undo();
        }
      } cause{c.impose(path)};
      std::optional<State> s;
      {
        log::Capture capture;
        {
          korvel_test::WithoutPrivileges unprivileged;
          s.emplace(State::open(path, clock));
        }
        EXPECT_TRUE(capture.contains(log::Level::Error, path.string() + " is unreadable: " + c.error));
      }
      EXPECT_FALSE(s->ledger.connected());
      EXPECT_TRUE(s->ledger.left_unread());
      EXPECT_FALSE(s->ledger.unreadable);
      EXPECT_EQ(plans_text(*s), "");
      s->record(parse_op("w c"));
      later(3000);
      step(*s, 0);
      EXPECT_EQ(plans_text(*s), "save c (new)");
      EXPECT_EQ(korvel_test::read_file(path), before);
      for (const auto& e : fs::directory_iterator(here.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("korvel.db.unreadable")) << e.path();
    }

    log::Capture capture;
    State again = State::open(path, clock);
    EXPECT_TRUE(capture.contains(log::Level::Info, "recovered 2 pending plans"));
    EXPECT_TRUE(again.ledger.connected());
    EXPECT_FALSE(again.ledger.left_unread());
    EXPECT_EQ(plans_text(again), "save a (new), remove old");
    EXPECT_EQ(pending_text(again), "w b");
  }
}

TEST_F(StateTest, ADatabaseInAFolderThatCannotExistLeavesAStateInMemory) {
  // A parent that is a regular file: nothing can be opened or created there,
  // even as root, and there is nothing to set aside.
  korvel_test::write_file(dir / "plain", "x");
  State s = State::open(dir / "plain" / "korvel.db", clock);
  EXPECT_FALSE(s.ledger.unreadable);
  EXPECT_TRUE(s.ledger.left_unread());
  EXPECT_FALSE(s.ledger.connected());
  s.record(parse_op("w a"));
  at(3000);
  step(s);
  EXPECT_EQ(plans_text(s), "save a (new)");
  EXPECT_EQ(korvel_test::read_file(dir / "plain"), "x");
}

// Signing out empties the ledger; a file left unread is emptied by removing
// it, or the next start would bring back the plans of the state thrown away.
TEST_F(StateTest, AResetRemovesADatabaseLeftUnread) {
  {
    State s = open();
    s.record(parse_op("w a"));
    at(3000);
    step(s, 0);
  }
  std::optional<State> s;
  {
    std::filesystem::permissions(db, std::filesystem::perms(0444));
    korvel_test::WithoutPrivileges unprivileged;
    s.emplace(open());
  }
  ASSERT_TRUE(s->ledger.left_unread());
  s->reset();
  EXPECT_FALSE(s->ledger.left_unread());
  EXPECT_FALSE(std::filesystem::exists(db));
  State again = open();
  EXPECT_EQ(plans_text(again), "");
}
