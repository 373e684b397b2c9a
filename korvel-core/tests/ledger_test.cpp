#include "engine/ledger/ledger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/ledger/write_behind.hpp"
#include "korvel_core/log.hpp"
#include "support/eventually.hpp"
#include "support/fill.hpp"
#include "support/privileges.hpp"
#include "support/sql_rows.hpp"
#include "support/tempdir.hpp"

using namespace korvel_core;
using namespace korvel_core::engine::ledger;
namespace sqlite = korvel_core::engine::sqlite;
using korvel_test::sql_exec;
using korvel_test::sql_rows;
using model::plan::Move;
using model::plan::Remove;
using model::plan::Save;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

RelPath P(const char* s) { return RelPath(s); }

// Commits what waits, as the ledger's own thread does soon after the state
// lock is let go.
void let_go(const Ledger& l) {
  if (auto behind = l.behind()) behind->flush();
}

class LedgerTest : public ::testing::Test {
 protected:
  Ledger open() {
    auto l = Ledger::open(db);
    EXPECT_TRUE(l.has_value());
    return l ? std::move(*l) : Ledger();
  }
  std::vector<std::string> rows(const std::string& sql) { return sql_rows(db, sql); }

  korvel_test::TempDir dir;
  std::filesystem::path db = dir / "korvel.db";
};

std::vector<Seq> seqs(const std::vector<std::pair<Seq, Plan>>& numbered) {
  std::vector<Seq> out;
  for (const auto& [seq, plan] : numbered) out.push_back(seq);
  return out;
}

}  // namespace

TEST_F(LedgerTest, WhatIsWrittenComesBackAfterReopening) {
  {
    Ledger l = open();
    l.observe(P("a/x"), {10, 100});
    l.observe(P("b"), {0, 0});
    l.observe(P("a/x"), {11, 101});  // replaces
    l.pin_set(P("docs"));
    l.sign_set(P("a/x"), {1, 2, 3});
    l.sign_set(P("empty"), {});
    l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P("w1"));
    auto numbered =
        l.journal_swap({}, {}, {Save{Observation{5, 6}, P("s1"), P("base")}, Move{P("m1"), P("m2"), {7, 8}}});
    EXPECT_EQ(numbered.size(), 2u);
  }
  Ledger l = open();
  EXPECT_EQ(l.observations, (Observed{{P("a/x"), {11, 101}}, {P("b"), {0, 0}}}));
  EXPECT_EQ(l.pins, std::set<RelPath>{P("docs")});
  EXPECT_EQ(l.local_only, (std::set<RelPath>{P("s1"), P("w1")}));
  EXPECT_FALSE(l.unreadable);
  EXPECT_EQ(l.sign_get(P("a/x")), (sqlite::Blob{1, 2, 3}));
  EXPECT_EQ(l.sign_get(P("empty")), sqlite::Blob{});
  EXPECT_EQ(l.sign_get(P("none")), std::nullopt);
  Loaded loaded = l.journal_load();
  EXPECT_EQ(loaded.writes, std::vector<Operation>{model::op::Write{P("w1")}});
  ASSERT_EQ(loaded.plans.size(), 2u);
  EXPECT_LT(loaded.plans[0].first, loaded.plans[1].first);
  EXPECT_EQ(loaded.plans[0].second, Plan(Save{Observation{5, 6}, P("s1"), P("base")}));
  EXPECT_EQ(loaded.plans[1].second, Plan(Move{P("m1"), P("m2"), {7, 8}}));
  EXPECT_THAT(rows("SELECT name, value FROM meta"), ElementsAre("version|1"));
}

// Observations and signatures wait to be written; every other statement,
// and every read, comes after them, so the file ends as memory does.
TEST_F(LedgerTest, WritesLeftBehindKeepTheirPlaceAmongTheOthers) {
  {
    Ledger l = open();
    l.observe(P("gone/x"), {1, 1});
    l.sign_set(P("gone/x"), {1});
    l.forget(P("gone"), {});
    l.observe(P("from/y"), {2, 2});
    l.sign_set(P("from/y"), {2});
    ASSERT_TRUE(l.record_folder_move(P("from"), P("to")));
    l.sign_set(P("s"), {3});
    EXPECT_EQ(l.sign_get(P("s")), sqlite::Blob{3});
    l.observe(P("pinned"), {4, 4});
    l.pin_set(P("pinned"));
    l.observe(P("late"), {5, 5});
    let_go(l);
    EXPECT_THAT(rows("SELECT path FROM observations ORDER BY path"), ElementsAre("late", "pinned", "to/y"));
    EXPECT_THAT(rows("SELECT path FROM signatures ORDER BY path"), ElementsAre("s", "to/y"));
    l.observe(P("unflushed"), {6, 6});
  }
  Ledger l = open();
  EXPECT_EQ(l.observations,
            (Observed{{P("late"), {5, 5}}, {P("pinned"), {4, 4}}, {P("to/y"), {2, 2}}, {P("unflushed"), {6, 6}}}));
}

// Recording a large folder's entries must not leave SQLite holding a large
// page cache for the rest of the run.
TEST_F(LedgerTest, RecordingManyEntriesKeepsTheDatabaseCacheSmall) {
  Ledger l = open();
  for (int i = 0; i < 60000; ++i)
    l.observe(RelPath(fmt::format("a rather long folder name/file number {:06}.txt", i)), {1, 2});
  let_go(l);
  // Every entry went through the database's index.
  EXPECT_THAT(rows("SELECT count(*) FROM observations"), ElementsAre("60000"));
  EXPECT_LT(sqlite3_memory_used(), 1'200'000);
}

TEST_F(LedgerTest, LargeNumbersSurviveTheSignedColumns) {
  const Observation huge{~std::uint64_t{0}, std::uint64_t{1} << 63};
  open().observe(P("big"), huge);
  EXPECT_EQ(open().observations.at(P("big")), huge);
}

TEST_F(LedgerTest, LoadSkipsRowsItCannotUse) {
  { open(); }
  sql_exec(db,
           "INSERT INTO journal(seq, op, path, dest, base, size, time) VALUES"
           " (1, 's', 'a//b', NULL, NULL, NULL, NULL),"
           " (2, 's', '/a', NULL, NULL, NULL, NULL),"
           " (3, 's', '', NULL, NULL, NULL, NULL),"
           " (4, 'x', 'a', NULL, NULL, NULL, NULL),"
           " (5, 'ww', 'a', NULL, NULL, NULL, NULL),"
           " (6, 'm', 'a', NULL, NULL, 1, 2),"
           " (7, 'm', 'a', 'b', NULL, NULL, 2),"
           " (8, 's', 'half', NULL, NULL, 5, NULL),"
           " (9, 'w', 'dup', NULL, NULL, NULL, NULL),"
           " (10, 'w', 'dup', NULL, NULL, NULL, NULL),"
           " (11, 'r', 'gone', NULL, NULL, NULL, NULL),"
           " (12, 'd', 'dir', NULL, NULL, NULL, NULL),"
           " (13, 'm', 'a', 'x//y', NULL, 1, 2),"
           " (14, 's', 'b', NULL, './c', 3, 4)");
  Loaded loaded = open().journal_load();
  EXPECT_EQ(loaded.writes, std::vector<Operation>{model::op::Write{P("dup")}});
  std::vector<std::pair<Seq, Plan>> expected = {
      {8, Save{std::nullopt, P("half"), std::nullopt}},
      {11, Remove{P("gone"), false}},
      {12, Remove{P("dir"), true}},
      {13, Move{P("a"), P("x/y"), {1, 2}}},
      {14, Save{Observation{3, 4}, P("b"), P("c")}},
  };
  EXPECT_EQ(loaded.plans, expected);
}

TEST_F(LedgerTest, ALoadStopsAtAColumnOfTheWrongTypeAndKeepsWhatCameBefore) {
  { open(); }
  sql_exec(db,
           "INSERT INTO journal(seq, op, path) VALUES (1, 'r', 'a');"
           "INSERT INTO journal(seq, op, path, size, time) VALUES (2, 'r', 'b', 'text', 1);"
           "INSERT INTO journal(seq, op, path) VALUES (3, 'r', 'c');");
  log::Capture capture;
  Loaded loaded = open().journal_load();
  ASSERT_EQ(loaded.plans.size(), 1u);
  EXPECT_EQ(loaded.plans[0].second, Plan(Remove{P("a"), false}));
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_EQ(records.back().target, "korvel_core::engine::ledger");
  EXPECT_THAT(records.back().message, ::testing::StartsWith("ledger journal: "));
}

TEST_F(LedgerTest, SwapClearsMarkersRetiresRowsAndNumbersNewPlansInOrder) {
  Ledger l = open();
  l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P("a"));
  l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P("b"));
  auto first = l.journal_swap({}, {}, {Remove{P("old"), false}});
  std::vector<RelPath> cleared{P("a")};
  std::vector<Seq> retired{first[0].first};
  auto second =
      l.journal_swap(cleared, retired, {Save{std::nullopt, P("a"), std::nullopt}, Remove{P("z"), false}});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_GT(second[0].first, first[0].first);
  EXPECT_EQ(second[1].first, second[0].first + 1);
  EXPECT_THAT(rows("SELECT op, path, size FROM journal ORDER BY seq"),
              ElementsAre("w|b|NULL", "s|a|NULL", "r|z|NULL"));
}

// A settled plan's row goes in the commit that stores what its replay
// learned, made after the state lock is let go: until then the file still
// holds the plan (a crash replays it), and never loses it before what the
// replay recorded. A statement run at once still finds it gone.
TEST_F(LedgerTest, ARetiredPlanLeavesTheFileWithWhatItsReplayRecorded) {
  Ledger l = open();
  auto numbered =
      l.journal_swap({}, {}, {Save{std::nullopt, P("a"), std::nullopt}, Save{std::nullopt, P("b"), std::nullopt}});
  ASSERT_EQ(numbered.size(), 2u);
  l.observe(P("a"), {4, 5});
  l.journal_retire(numbered[0].first);
  EXPECT_THAT(rows("SELECT path FROM journal"), ElementsAre("a", "b"));
  EXPECT_THAT(rows("SELECT path FROM observations"), IsEmpty());
  let_go(l);
  EXPECT_THAT(rows("SELECT path FROM journal"), ElementsAre("b"));
  EXPECT_THAT(rows("SELECT path || ' ' || size || ' ' || time FROM observations"), ElementsAre("a 4 5"));

  l.journal_retire(numbered[1].first);
  EXPECT_THAT(l.journal_load().plans, IsEmpty());
}

TEST_F(LedgerTest, AMemoryOnlyLedgerNumbersFromTheFallbackCounter) {
  Ledger l;
  auto a =
      seqs(l.journal_swap({}, {}, {Remove{P("a"), false}, Remove{P("b"), false}, Remove{P("c"), false}}));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_GE(a[0], fallback_start);
  EXPECT_EQ(a[1], a[0] + 1);
  EXPECT_EQ(a[2], a[0] + 2);
  auto b = seqs(l.journal_swap({}, {}, {Remove{P("d"), false}}));
  EXPECT_GT(b[0], a[2]);
  EXPECT_THAT(l.journal_load().plans, IsEmpty());
}

// A rewrite that fails must neither leave half of itself behind nor let a
// later rewrite number its plans below the ones numbered in memory: plans run
// in number order, so a save would otherwise overtake an older folder removal
// that then deletes it on the server.
TEST_F(LedgerTest, AFailedRewriteRollsBackAndLaterNumbersStayAboveItsFallbackNumbers) {
  Ledger l = open();
  l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P("m"));
  auto before = l.journal_swap({}, {}, {Remove{P("keep"), false}});
  sql_exec(db,
           "CREATE TRIGGER boom BEFORE INSERT ON journal WHEN NEW.path = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
  log::Capture capture;
  std::vector<RelPath> cleared{P("m")};
  std::vector<Seq> retired{before[0].first};
  auto failed = seqs(l.journal_swap(
      cleared, retired,
      {Remove{P("docs"), true}, Save{std::nullopt, P("boom"), std::nullopt}, Remove{P("c"), false}}));
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_GE(failed[0], fallback_start);
  EXPECT_EQ(failed[2], failed[0] + 2);
  EXPECT_TRUE(capture.contains(log::Level::Error, "ledger journal: boom refused"));
  // Nothing of the failed call stays: the marker and the retired row are back.
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"), ElementsAre("w|m", "r|keep"));

  auto later = seqs(l.journal_swap({}, {}, {Save{std::nullopt, P("docs/x"), std::nullopt}}));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_GT(later[0], failed[2]);
  EXPECT_THAT(rows("SELECT seq > " + std::to_string(failed[2]) + " FROM journal WHERE path = 'docs/x'"),
              ElementsAre("1"));
}

TEST_F(LedgerTest, NumbersStayAboveRowsOfAnEarlierRun) {
  Seq last;
  {
    Ledger l = open();
    last = l.journal_swap({}, {}, {Remove{P("a"), false}, Remove{P("b"), false}})[1].first;
  }
  Ledger l = open();
  EXPECT_GT(l.journal_swap({}, {}, {Remove{P("c"), false}})[0].first, last);
}

TEST_F(LedgerTest, Pins) {
  struct Case {
    const char* name;
    std::vector<const char*> before;
    bool clear;
    const char* path;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"covered by a folder pin", {"a"}, false, "a/b", {"a"}},
      {"folder pin replaces pins below", {"a/b", "a/c", "ab"}, false, "a", {"a", "ab"}},
      {"pin again", {"a"}, false, "a", {"a"}},
      {"clear below a folder pin", {"a"}, true, "a/b", {"a"}},
      {"clear exactly", {"a", "a b"}, true, "a", {"a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    {
      Ledger l = open();
      for (const char* p : c.before) l.pin_set(P(p));
      if (c.clear)
        l.pin_clear(P(c.path));
      else
        l.pin_set(P(c.path));
      std::vector<std::string> memory;
      for (const auto& p : l.pins) memory.push_back(p.str());
      EXPECT_EQ(memory, c.after);
    }
    EXPECT_EQ(rows("SELECT path FROM pins ORDER BY path"), c.after);
  }
}

// A folder's move takes along everything at and under it, in one
// transaction with a row of its own that stands until the server is known
// to have made it and the cache copy has followed. A planned save moves as
// its row only: a marker made for it at the new name would outlive the save
// and send the file again at the next start, or make it anew, empty, after
// a second move. Taken back, everything is where it was before the move.
TEST_F(LedgerTest, AFolderMoveReKeysTheSubtreeWithARowOfItsOwn) {
  Ledger l = open();
  for (const char* p : {"a", "a/x", "ab", "a b"}) l.observe(P(p), {1, 2});
  for (const char* p : {"a", "a/x", "ab", "b", "b/y"}) l.sign_set(P(p), {static_cast<std::uint8_t>(p[0])});
  l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P("a/w"));
  l.exec("INSERT INTO journal(op, path, base) VALUES ('s', ?1, 'a/w')", P("a/s"));
  l.exec("INSERT INTO journal(op, path, dest) VALUES ('M', ?1, 'a/m2')", P("ab"));
  for (const char* p : {"a/w", "a/s"}) l.local_only.insert(P(p));
  for (const char* p : {"a/p", "ab"}) l.pin_set(P(p));
  const auto before_observed = l.observations;
  const auto before_local = l.local_only;
  const auto before_pins = l.pins;
  const char* journal = "SELECT op || ' ' || path || coalesce(' ' || dest, '') || coalesce(' ' || base, '') "
                        "FROM journal ORDER BY seq";
  const auto before_rows = rows(journal);
  const auto before_observations = rows("SELECT path FROM observations ORDER BY path");
  const auto before_pin_rows = rows("SELECT path FROM pins ORDER BY path");

  const auto row = l.record_folder_move(P("a"), P("b"));
  ASSERT_TRUE(row);
  std::vector<std::string> observed;
  for (const auto& [p, o] : l.observations) observed.push_back(p.str());
  EXPECT_THAT(observed, ElementsAre("a b", "ab", "b", "b/x"));
  EXPECT_THAT(rows("SELECT path FROM observations ORDER BY path"), ElementsAre("a b", "ab", "b", "b/x"));
  EXPECT_THAT(rows("SELECT path, hex(sig) FROM signatures ORDER BY path"),
              ElementsAre("ab|61", "b|61", "b/x|61"));
  EXPECT_THAT(rows(journal), ElementsAre("w b/w", "s b/s b/w", "M ab b/m2", "f a b"));
  EXPECT_EQ(l.local_only, (std::set<RelPath>{P("b/s"), P("b/w")}));
  EXPECT_EQ(l.pins, (std::set<RelPath>{P("ab"), P("b/p")}));
  EXPECT_THAT(rows("SELECT path FROM pins ORDER BY path"), ElementsAre("ab", "b/p"));

  const auto loaded = Ledger::open(db)->journal_load();
  ASSERT_EQ(loaded.folder_moves.size(), 1u);
  EXPECT_EQ(loaded.folder_moves[0].seq, *row);
  EXPECT_EQ(loaded.folder_moves[0].from, P("a"));
  EXPECT_EQ(loaded.folder_moves[0].to, P("b"));
  EXPECT_TRUE(loaded.folder_moves[0].unsettled);
  EXPECT_EQ(loaded.writes.size(), 1u);

  l.drop_folder_move(*row, P("a"), P("b"));
  let_go(l);
  EXPECT_EQ(l.observations, before_observed);
  EXPECT_EQ(l.local_only, before_local);
  EXPECT_EQ(l.pins, before_pins);
  EXPECT_EQ(rows(journal), before_rows);
  EXPECT_EQ(rows("SELECT path FROM observations ORDER BY path"), before_observations);
  EXPECT_EQ(rows("SELECT path FROM pins ORDER BY path"), before_pin_rows);
  // The target's signatures went with the move: what the server held there
  // was replaced.
  EXPECT_THAT(rows("SELECT path, hex(sig) FROM signatures ORDER BY path"), ElementsAre("a|61", "a/x|61", "ab|61"));

  const auto again = l.record_folder_move(P("a"), P("b"));
  ASSERT_TRUE(again);
  l.folder_moved(*again);
  EXPECT_THAT(rows(journal), ElementsAre("w b/w", "s b/s b/w", "M ab b/m2"));
}

TEST_F(LedgerTest, ForgetDropsTheSubtreeOnly) {
  Ledger l = open();
  for (const char* p : {"a", "a/x", "ab"}) {
    l.observe(P(p), {1, 2});
    l.sign_set(P(p), {1});
    l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P(p));
    l.local_only.insert(P(p));
  }
  l.pin_set(P("a/x"));
  l.forget(P("a"), {});
  EXPECT_EQ(l.observations, (Observed{{P("ab"), {1, 2}}}));
  EXPECT_EQ(l.local_only, std::set<RelPath>{P("ab")});
  EXPECT_THAT(rows("SELECT path FROM observations"), ElementsAre("ab"));
  EXPECT_THAT(rows("SELECT path FROM signatures"), ElementsAre("ab"));
  EXPECT_THAT(rows("SELECT path FROM journal"), ElementsAre("ab"));
  EXPECT_THAT(rows("SELECT path FROM pins"), ElementsAre("a/x"));
}

// A file written again inside a folder whose removal is settling still has
// its write only as a marker row; losing that row would lose the write at
// the next restart.
TEST_F(LedgerTest, ForgetKeepsTheMarkersOfPathsStillWritten) {
  Ledger l = open();
  for (const char* p : {"d/new", "d/old"}) {
    l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P(p));
    l.local_only.insert(P(p));
  }
  l.forget(P("d"), {P("d/new")});
  EXPECT_TRUE(l.local_only.contains(P("d/new")));
  EXPECT_FALSE(l.local_only.contains(P("d/old")));
  EXPECT_THAT(rows("SELECT path FROM journal WHERE op = 'w' ORDER BY path"), ElementsAre("d/new"));
  EXPECT_EQ(open().journal_load().writes.size(), 1u);
}

TEST_F(LedgerTest, LocalOnlyNeedsNoObservation) {
  Ledger l = open();
  l.local_only = {P("a"), P("b")};
  l.observe(P("b"), {1, 1});
  EXPECT_TRUE(l.is_new_local_file(P("a")));
  EXPECT_FALSE(l.is_new_local_file(P("b")));
  EXPECT_FALSE(l.is_new_local_file(P("c")));
}

// The target's marker always goes with its content; the source's follows
// the move only when its content is unsent.
TEST_F(LedgerTest, AMoveStoresItsRowAndTheMarkersFollowTheContent) {
  struct Case {
    bool carries;
    std::vector<std::string> rows;
  };
  for (const auto& c : {Case{true, {"M a b", "w a/x", "w b"}}, Case{false, {"M a b", "w a", "w a/x"}}}) {
    SCOPED_TRACE(c.carries);
    Ledger l = open();
    l.exec("DELETE FROM journal", std::span<const korvel_core::engine::sqlite::Value>());
    for (const char* p : {"a", "a/x", "b"}) l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P(p));
    ASSERT_TRUE(l.note_move(P("a"), P("b"), c.carries));
    EXPECT_EQ(rows("SELECT op || ' ' || path || coalesce(' ' || dest, '') FROM journal ORDER BY 1"), c.rows);
  }
}

// A kill right after the upload's last byte must still find the record.
TEST_F(LedgerTest, WhatAnUploadSentIsOnDiskWhenTheRecorderReturns) {
  Ledger l = open();
  l.observe(P("queued before"), {1, 1});  // waits to be written behind
  const auto record = l.sent_recorder(P("a"));
  record(3, korvel_core::engine::sqlite::Blob{1, 2, 3});
  EXPECT_THAT(rows("SELECT path, size, hex(digest) FROM sent"), ElementsAre("a|3|010203"));
  EXPECT_THAT(rows("SELECT path FROM observations"), ElementsAre("queued before"));
}

// A file moved on the server, alone or with its folder, is still recognised
// as our upload at its new name; the uploads to a file it replaced are not.
TEST_F(LedgerTest, WhatAnUploadSentFollowsTheFileItWentTo) {
  struct Case {
    const char* name;
    void (*move)(Ledger&);
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"file", [](Ledger& l) { l.remap_file(P("d/a"), P("d/b"), {1, 1}); }, {"d/b|1|01", "d/c|3|03", "e/a|4|04"}},
      {"folder", [](Ledger& l) { EXPECT_TRUE(l.record_folder_move(P("d"), P("e"))); }, {"e/a|1|01", "e/b|2|02", "e/c|3|03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    Ledger l = open();
    const std::pair<const char*, std::uint8_t> sent[] = {{"d/a", 1}, {"d/b", 2}, {"d/c", 3}, {"e/a", 4}};
    for (const auto& [path, n] : sent) l.sent_recorder(P(path))(n, korvel_core::engine::sqlite::Blob{n});
    c.move(l);
    let_go(l);
    EXPECT_EQ(rows("SELECT path, size, hex(digest) FROM sent ORDER BY path"), c.rows);
  }
}

// The time a file of ours showed before its upload is kept, to the
// nanosecond, for the version the upload made, wherever that version goes
// and across restarts; any other version ends it for good.
TEST_F(LedgerTest, ATimeShownLastsAsLongAsItsVersion) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point t1 =
      Clock::time_point(std::chrono::seconds(1797464978) + std::chrono::nanoseconds(476350276));
  const Clock::time_point t2 = t1 + std::chrono::nanoseconds(1);
  const Observation ours{7, 1797464979}, theirs{9, 1797464990};
  using Shown = std::optional<Clock::time_point>;
  struct Step {
    const char* name;
    std::function<void(Ledger&)> act;
    std::vector<std::pair<const char*, Shown>> expected;
  };
  // Nanoseconds since the epoch, which a failure prints.
  auto ns = [](const Shown& t) -> std::optional<std::int64_t> {
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  };
  // The time for the version the ledger knows of the path.
  auto shown_now = [](const Ledger& l, const char* path) -> Shown {
    auto it = l.observations.find(P(path));
    if (it == l.observations.end()) return std::nullopt;
    return l.shown(P(path), it->second);
  };
  const Step steps[] = {
      {"an upload records it", [&](Ledger& l) { l.observe(P("d/a"), ours, t1); }, {{"d/a", t1}}},
      {"the same version seen again keeps it", [&](Ledger& l) { l.observe(P("d/a"), ours); }, {{"d/a", t1}}},
      {"a second file", [&](Ledger& l) { l.observe(P("d/b"), ours, t2); }, {{"d/a", t1}, {"d/b", t2}}},
      {"a file moved on the server takes it along",
       [&](Ledger& l) { l.remap_file(P("d/a"), P("d/c"), ours); },
       {{"d/a", std::nullopt}, {"d/c", t1}, {"d/b", t2}}},
      {"a folder's move takes them along",
       [&](Ledger& l) {
         auto row = l.record_folder_move(P("d"), P("e"));
         ASSERT_TRUE(row);
         l.folder_moved(*row);
       },
       {{"d/c", std::nullopt}, {"d/b", std::nullopt}, {"e/c", t1}, {"e/b", t2}}},
      {"another version ends it",
       [&](Ledger& l) { l.observe(P("e/c"), theirs); },
       {{"e/c", std::nullopt}, {"e/b", t2}}},
      {"for good, even when the first version comes back",
       [&](Ledger& l) { l.observe(P("e/c"), ours); },
       {{"e/c", std::nullopt}, {"e/b", t2}}},
      {"a move onto another version's name brings only the mover's",
       [&](Ledger& l) {
         l.observe(P("e/d"), theirs);
         l.remap_file(P("e/b"), P("e/d"), ours);
       },
       {{"e/b", std::nullopt}, {"e/d", t2}}},
      {"a file moved in another version ends it",
       [&](Ledger& l) { l.remap_file(P("e/d"), P("e/f"), theirs); },
       {{"e/d", std::nullopt}, {"e/f", std::nullopt}}},
      {"a removal on the server ends it",
       [&](Ledger& l) {
         l.observe(P("g/h"), ours, t1);
         l.forget(P("g"), {});
         l.observe(P("g/h"), ours);
       },
       {{"g/h", std::nullopt}}},
  };
  Ledger l = open();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(l);
    let_go(l);
    Ledger reopened = open();
    for (const auto& [path, shown] : step.expected) {
      EXPECT_EQ(ns(shown_now(l, path)), ns(shown)) << path;
      EXPECT_EQ(ns(shown_now(reopened, path)), ns(shown)) << path << ", after a restart";
    }
  }
}

// A database of a build that kept no shown times gains their column and
// keeps what it held; that build still reads and writes the table.
TEST_F(LedgerTest, AnEarlierDatabaseGainsTheShownTimesAndStaysReadable) {
  sql_exec(db,
           "CREATE TABLE observations(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL);"
           "INSERT INTO observations VALUES ('a', 1, 2);");
  {
    Ledger l = open();
    EXPECT_EQ(l.observations, (Observed{{P("a"), {1, 2}}}));
    EXPECT_EQ(l.shown(P("a"), {1, 2}), std::nullopt);
    l.observe(P("b"), {3, 4}, std::chrono::system_clock::time_point(std::chrono::nanoseconds(4'000'000'005)));
  }
  EXPECT_THAT(rows("SELECT path, size, time, shown FROM observations ORDER BY path"),
              ElementsAre("a|1|2|NULL", "b|3|4|4000000005"));
  // What the earlier build does with the table.
  sql_exec(db, "INSERT OR REPLACE INTO observations(path, size, time) VALUES ('b', 5, 6)");
  EXPECT_THAT(rows("SELECT path, size, time FROM observations ORDER BY path"), ElementsAre("a|1|2", "b|5|6"));
  Ledger l = open();
  EXPECT_EQ(l.observations, (Observed{{P("a"), {1, 2}}, {P("b"), {5, 6}}}));
  EXPECT_EQ(l.shown(P("b"), {5, 6}), std::nullopt);
}

TEST_F(LedgerTest, ResetEmptiesEverythingButMetaAndStaysUsable) {
  Ledger l = open();
  l.observe(P("a"), {1, 1});
  l.pin_set(P("a"));
  l.sign_set(P("a"), {1});
  l.local_only.insert(P("a"));
  l.unreadable = true;
  (void)l.journal_swap({}, {}, {Remove{P("a"), false}});
  l.reset();
  EXPECT_TRUE(l.observations.empty());
  EXPECT_TRUE(l.pins.empty());
  EXPECT_TRUE(l.local_only.empty());
  EXPECT_FALSE(l.unreadable);
  for (const char* table : {"observations", "journal", "pins", "signatures"})
    EXPECT_THAT(rows(std::string("SELECT count(*) FROM ") + table), ElementsAre("0")) << table;
  EXPECT_THAT(rows("SELECT count(*) FROM meta"), ElementsAre("1"));
  l.observe(P("b"), {2, 2});
  let_go(l);
  EXPECT_THAT(rows("SELECT path FROM observations"), ElementsAre("b"));
}

TEST_F(LedgerTest, AFileThatIsNoDatabaseIsUnreadable) {
  korvel_test::write_file(db, std::string(4096, 'x'));
  log::Capture capture;
  auto opened = Ledger::open(db);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().damaged);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_THAT(records[0].message, ::testing::StartsWith(db.string() + " is unreadable: "));
  EXPECT_EQ(korvel_test::read_file(db), std::string(4096, 'x'));  // never repaired here
}

// Only a fault in the file itself may cost it its place: the sync state sets
// a damaged file aside, while one that failed for a cause around it is kept
// for the next start.
TEST_F(LedgerTest, AFailedOpenTellsADamagedFileFromACauseAroundIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& folder)> setup;  // returns the database path
    bool damaged;
  };
  const Case cases[] = {
      {"no database",
       [](const fs::path& f) {
         korvel_test::write_file(f / "korvel.db", std::string(4096, 'x'));
         return f / "korvel.db";
       },
       true},
      {"a database cut short",
       [](const fs::path& f) {
         sql_exec(f / "korvel.db",
                  "PRAGMA journal_mode=TRUNCATE; CREATE TABLE filler(x);"
                  "INSERT INTO filler VALUES (randomblob(3000)), (randomblob(3000));");
         fs::resize_file(f / "korvel.db", 5000);
         return f / "korvel.db";
       },
       true},
      {"a row of the wrong type",
       [](const fs::path& f) {
         sql_exec(f / "korvel.db",
                  "CREATE TABLE observations(path TEXT PRIMARY KEY, size, time);"
                  "INSERT INTO observations VALUES ('a', 'not a number', 1);");
         return f / "korvel.db";
       },
       true},
      {"a parent that is a regular file",
       [](const fs::path& f) {
         korvel_test::write_file(f / "plain", "x");
         return f / "plain" / "korvel.db";
       },
       false},
      {"a folder in the file's place",
       [](const fs::path& f) {
         fs::create_directory(f / "korvel.db");
         return f / "korvel.db";
       },
       false},
      {"a read-only file",
       [](const fs::path& f) {
         { (void)Ledger::open(f / "korvel.db"); }
         fs::permissions(f / "korvel.db", fs::perms(0444));
         return f / "korvel.db";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::TempDir folder;
    const fs::path path = c.setup(folder.path());
    log::Capture capture;
    korvel_test::WithoutPrivileges unprivileged;
    auto opened = Ledger::open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().damaged, c.damaged) << opened.error().error.message;
  }
}

TEST_F(LedgerTest, TheConfigurationChoosesTheJournalMode) {
  { open(); }
  EXPECT_THAT(rows("PRAGMA journal_mode"), ElementsAre("wal"));
  korvel_test::TempDir other;
  korvel_test::write_file(other / "korvel.toml", "[sync]\nledger_wal = false\n");
  { EXPECT_TRUE(Ledger::open(other / "korvel.db").has_value()); }
  EXPECT_THAT(sql_rows(other / "korvel.db", "PRAGMA journal_mode"), ElementsAre("delete"));
}

TEST_F(LedgerTest, FailedStatementsAreLoggedAndMemoryCarriesOn) {
  Ledger l = open();
  sql_exec(db, "DROP TABLE observations");
  log::Capture capture;
  l.observe(P("a"), {1, 1});
  let_go(l);
  EXPECT_EQ(l.observations.at(P("a")), (Observation{1, 1}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "ledger: no such table: observations"));
}

TEST_F(LedgerTest, ABurstOfClearedMarkersIsClearedExactly) {
  Ledger l = open();
  std::vector<RelPath> cleared;
  for (int i = 0; i < 40; ++i) {
    RelPath p("dir/it's \"file\" " + std::to_string(i));
    l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", p);
    cleared.push_back(p);
    cleared.push_back(p);  // the step passes one entry per operation path
  }
  l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", P("dir/kept"));
  auto numbered = l.journal_swap(cleared, {}, {Remove{P("x"), false}});
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"), ElementsAre("w|dir/kept", "r|x"));
  // And again, with the temporary list reused.
  cleared.resize(20);
  for (const auto& p : cleared) l.exec("INSERT INTO journal(op, path) VALUES ('w', ?1)", p);
  (void)l.journal_swap(cleared, {}, {});
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"), ElementsAre("w|dir/kept", "r|x"));
}

// The journal mode is a setting of the connection, so it is checked by what
// the open ledger leaves beside its file: a write-ahead log, or a rollback
// journal truncated to nothing after each commit.
TEST_F(LedgerTest, TheChosenJournalModeIsTheOneInUse) {
  for (bool wal : {true, false}) {
    SCOPED_TRACE(wal ? "wal" : "truncate");
    korvel_test::TempDir data;
    if (!wal) korvel_test::write_file(data / "korvel.toml", "[sync]\nledger_wal = false\n");
    auto l = Ledger::open(data / "korvel.db");
    ASSERT_TRUE(l.has_value());
    l->observe(P("a"), {1, 1});
    EXPECT_EQ(std::filesystem::exists(data / "korvel.db-wal"), wal);
    EXPECT_EQ(std::filesystem::exists(data / "korvel.db-journal"), !wal);
    if (!wal) {
      EXPECT_EQ(std::filesystem::file_size(data / "korvel.db-journal"), 0u);
    }
  }
}

// The ledger holds the user's file names and pending edits: it and the files
// SQLite keeps beside it are the owner's alone, in a data folder open to
// others and under a umask that leaves new files readable to all, and files
// an earlier version left readable are closed again.
TEST_F(LedgerTest, TheLedgerAndTheFilesBesideItAreTheOwnersAlone) {
  struct Case {
    const char* name;
    bool wal;
    std::vector<std::string> beside;  // what the open ledger keeps beside its file
    bool left_readable;
  };
  const Case cases[] = {
      {"write-ahead log, new", true, {"-wal", "-shm"}, false},
      {"write-ahead log, left readable", true, {"-wal", "-shm"}, true},
      {"rollback journal, new", false, {"-journal"}, false},
      {"rollback journal, left readable", false, {"-journal"}, true},
  };
  struct Umask {
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } readable_to_all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::TempDir data;
    std::filesystem::permissions(data.path(), std::filesystem::perms(0755));
    const auto file = data / "korvel.db";
    if (!c.wal) korvel_test::write_file(data / "korvel.toml", "[sync]\nledger_wal = false\n");
    std::vector<std::filesystem::path> files{file};
    for (const auto& suffix : c.beside) files.emplace_back(file.native() + suffix);
    if (c.left_readable) {
      // An empty database, and side files too short to hold anything, as a
      // crash can leave them: SQLite gives its own mode only to empty ones.
      for (const auto& f : files) {
        korvel_test::write_file(f, f == file ? "" : "stale");
        std::filesystem::permissions(f, std::filesystem::perms(0644));
      }
    }
    auto l = Ledger::open(file);
    ASSERT_TRUE(l.has_value());
    l->observe(P("a"), {1, 1});
    let_go(*l);
    for (const auto& f : files) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
  }
}

namespace {

// The ledger on a small file system of its own, which the test fills.
class LedgerOnAFullDisk : public LedgerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mount("korvel-test", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  ~LedgerOnAFullDisk() override {
    if (mounted_) ::umount2(dir.path().c_str(), MNT_DETACH);
  }

  // Takes the free room of the file system, down to the last byte.
  void fill() {
    const int err = korvel_test::fill_up(filler);
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
  }

  std::filesystem::path filler = dir / "filler";

 private:
  bool mounted_ = false;
};

}  // namespace

// What an upload leaves behind (its plan's removal, the file's observation)
// fits in SQLite's page cache; only the commit needs room on the disk, for
// the log. A commit the full disk refuses gives up the room kept for the
// journal and is tried again; one that still finds no room stays queued,
// ahead of what is queued later, and goes through once the disk has room,
// with nothing kicking it: the plan's row leaves the journal now, not at
// the next start.
TEST_F(LedgerOnAFullDisk, WritesLeftBehindAreCommittedOnceTheDiskHasRoom) {
  Ledger l = open();
  const auto numbered = l.journal_swap({}, {}, {Save{Observation{1, 1}, P("a"), P("a")},
                                                Save{Observation{1, 1}, P("b"), P("b")}});
  ASSERT_EQ(numbered.size(), 2u);
  fill();
  if (HasFatalFailure()) return;

  l.journal_retire(numbered[0].first);
  l.observe(P("a"), {2, 2});
  let_go(l);
  EXPECT_EQ(l.behind(), nullptr) << "the commit did not take the room kept for the journal";
  EXPECT_THAT(rows("SELECT path FROM journal"), ElementsAre("b"));

  fill();
  if (HasFatalFailure()) return;
  log::Capture logs;
  l.journal_retire(numbered[1].first);
  l.observe(P("b"), {2, 2});
  let_go(l);
  ASSERT_NE(l.behind(), nullptr);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "ledger: 2 writes wait until the disk has room: database or disk is full"));
  l.observe(P("b"), {3, 3});
  std::filesystem::remove(filler);
  EXPECT_TRUE(korvel_test::eventually([&] { return l.behind() == nullptr; }, std::chrono::seconds(20)))
      << "the writes that waited were never committed";
  EXPECT_THAT(rows("SELECT path FROM journal"), IsEmpty());
  EXPECT_THAT(rows("SELECT path, size FROM observations ORDER BY path"), ElementsAre("a|2", "b|3"));
}

// While writes left behind wait for room on a full disk, whatever is made
// later lands behind them, in the order it was made: an observation
// forgotten, or moved to another name, does not come back when its waiting
// write lands, and pins set or cleared meanwhile are kept. A change that
// must be on disk before it is acknowledged is refused meanwhile rather than
// stored ahead of them.
TEST_F(LedgerOnAFullDisk, StatementsLandInTheOrderTheyWereMadeBehindWritesWaitingForRoom) {
  Ledger l = open();
  l.pin_set(P("unpinned"));
  fill();
  if (HasFatalFailure()) return;
  // The first commit on the full disk takes the room kept for the journal.
  l.observe(P("warm"), {1, 1});
  let_go(l);
  ASSERT_EQ(l.behind(), nullptr);
  fill();
  if (HasFatalFailure()) return;
  l.observe(P("first"), {1, 1});
  l.sign_set(P("first"), {1});
  l.observe(P("moved"), {2, 2});
  l.sign_set(P("moved"), {2});
  let_go(l);
  ASSERT_NE(l.behind(), nullptr) << "the writes did not wait for room";

  l.forget(P("first"), {});
  l.remap_file(P("moved"), P("there"), {3, 3});
  l.pin_set(P("pinned"));
  l.pin_clear(P("unpinned"));
  EXPECT_FALSE(l.note_pending(model::op::Remove{P("removed")}));
  EXPECT_FALSE(l.mark_written(P("edited")));

  std::filesystem::remove(filler);
  ASSERT_TRUE(korvel_test::eventually([&] { return l.behind() == nullptr; }, std::chrono::seconds(20)))
      << "the writes that waited were never committed";
  EXPECT_THAT(rows("SELECT path || '=' || size FROM observations ORDER BY path"), ElementsAre("there=3", "warm=1"));
  EXPECT_THAT(rows("SELECT path || '=' || hex(sig) FROM signatures ORDER BY path"), ElementsAre("there=02"));
  EXPECT_THAT(rows("SELECT path FROM pins"), ElementsAre("pinned"));
  EXPECT_THAT(rows("SELECT op || ' ' || path FROM journal"), IsEmpty());
  // With room again, changes are stored at once.
  EXPECT_TRUE(l.note_pending(model::op::Remove{P("removed")}));
  EXPECT_THAT(rows("SELECT op || ' ' || path FROM journal"), ElementsAre("R removed"));
}
