// The engine's folder operations and write notices against the test server:
// listing, folder creation, renames of files and folders, and what a folder
// rename carries to the new name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "engine/play/play.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/engine/system.hpp"
#include "korvel_core/log.hpp"
#include "support/eventually.hpp"
#include "support/print_error.hpp"
#include "support/server_engine.hpp"
#include "support/sql_rows.hpp"

namespace {

using namespace korvel_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace op = korvel_core::model::op;
namespace err = korvel_core::remote::error;
using korvel_core::IoError;
using korvel_core::log::Capture;
using korvel_core::log::Level;
using korvel_core::model::Observation;

class FolderOps : public ServerEngineFixture {
 protected:
  // A fresh Fs over the shared engine, built per call.
  engine::fs::Fs fsx() { return engine::fs::Fs(engine); }
  // Counts the server's recorded requests whose path matches exactly, across the whole test.
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.path == path;
    return n;
  }
  // Every journal plan and pending operation, as display texts.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    auto s = engine->state();
    // Plans come first, in sequence order, then pending operations, so expected vectors list them
    // in that order.
    for (const auto& [seq, entry] : s->journal.plans) out.push_back(korvel_core::model::to_string(entry.plan));
    for (const auto& [at, o] : s->journal.pending) out.push_back(korvel_core::model::to_string(o));
    return out;
  }
};

TEST_F(FolderOps, ListingPassesTheServersAnswerThrough) {
  spin_served();
  put("a.txt", "abc");
  fs::create_directories(dir / "server/empty");
  auto root = run(fsx().ls(RelPath()));
  // The outer result is the call itself, the inner one is the server's answer. On failure the
  // inner error is printed.
  ASSERT_TRUE(root && *root) << (root && !*root ? root->error().to_string() : "");
  std::set<std::string> names;
  // A trailing slash marks folders, so the set tells a file from a folder of the same name.
  for (const auto& e : **root) names.insert(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "empty/"}));
  // The root RelPath is sent to the server as "/".
  EXPECT_EQ(server->requests().back().param("path"), "/");
  auto empty = run(fsx().ls(RelPath("empty")));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  auto missing = run(fsx().ls(RelPath("missing")));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  // The call itself succeeds; the server's NotFound comes back as the inner error rather than as a
  // failed call.
  EXPECT_EQ(missing->error(), err::Error(err::NotFound{}));
}

TEST_F(FolderOps, MkdirMakesTheFolderAtOnceAndPassesErrorsBack) {
  spin_served();
  fs::create_directories(dir / "server/locked");
  auto made = run(fsx().mkdir(RelPath("new")));
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE(fs::is_directory(dir / "server/new"));
  // mkdir acts on the server at once and leaves nothing in the journal to replay.
  EXPECT_TRUE(journal().empty());

  ::chmod((dir / "server/locked").c_str(), 0555);
  struct Case {
    const char* path;
    err::Error expected;
  };
  for (const auto& c : {Case{"missing/sub", err::NotFound{}}, Case{"locked/sub", err::PermissionDenied{}}}) {
    auto r = run(fsx().mkdir(RelPath(c.path)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << c.path;
    EXPECT_EQ(r->error(), c.expected) << c.path;
  }
  ::chmod((dir / "server/locked").c_str(), 0755);
}

TEST_F(FolderOps, AFileRenameOnlyJournalsAMove) {
  spin_served();
  put("a", "x");
  engine->state()->ledger.observe(RelPath("a"), {1, 1});
  auto r = run(fsx().rename(RelPath("a"), RelPath("b"), false));
  ASSERT_TRUE(r) << (r ? std::string() : r.error().to_string());
  // A file rename is recorded as one journal move, with no mv request and the server's file left
  // under its old name.
  EXPECT_EQ(journal(), (std::vector<std::string>{"mv a->b"}));
  EXPECT_EQ(requests_to("/api/files/mv"), 0u);
  EXPECT_TRUE(fs::exists(dir / "server/a"));
}

TEST_F(FolderOps, AFolderRenameMovesOnTheServerAndCarriesEverythingToTheNewName) {
  // Every play is answered Deferred, so queued plans stay in the journal where the test can read
  // them.
  script->answer_plays([](const Plan&, Seq) { return Outcome(engine::play::outcome::Deferred{}); });
  spin_served();
  put("from/old", "1234");
  engine->state()->ledger.observe(RelPath("from/old"), {4, 4});
  // fromage shares the text prefix "from" but is not inside the folder, so it must keep its key
  // (see the observations check below).
  engine->state()->ledger.observe(RelPath("fromage"), {1, 1});
  engine::cache::Cache(engine).pin(RelPath("from/pinned"));
  // The move is slow on the server; meanwhile local work on the folder is
  // queued that no flush has pushed out.
  server->inject("POST", "/api/files/mv", Fault{.delay = 3s});
  Capture log;
  auto renaming = std::async(std::launch::async, [&] { return run(fsx().rename(RelPath("from"), RelPath("to"), true)); });
  // Waits until the mv request has reached the server, so the work below lands while the rename is
  // still running.
  ASSERT_TRUE(eventually([&] { return requests_to("/api/files/mv") == 1; }));
  engine->record(op::Create{RelPath("from/y")});
  engine->step(0, true);  // a queued plan
  // The handle names this writer; its close later refers to it, not to the path.
  const auto writer = engine->state()->write_opened(RelPath("from/x"));
  engine->record(op::Write{RelPath("from/x")});  // a pending operation, held by its writer
  auto r = renaming.get();
  ASSERT_TRUE(r) << (r ? std::string() : r.error().to_string());

  EXPECT_TRUE(fs::exists(dir / "server/to/old"));
  EXPECT_TRUE(log.contains(Level::Info, "renamed from/ -> to/"));
  auto s = engine->state();
  std::vector<std::string> plans, pending;
  for (const auto& [seq, entry] : s->journal.plans) plans.push_back(korvel_core::model::to_string(entry.plan));
  for (const auto& [at, o] : s->journal.pending) pending.push_back(korvel_core::model::to_string(o));
  // The queued plan created under from/ now names to/y.
  EXPECT_EQ(plans, (std::vector<std::string>{"save to/y (new)"}));
  EXPECT_EQ(pending, (std::vector<std::string>{"w to/x"}));
  // The writer count moved with its file, from from/x to to/x.
  EXPECT_EQ(s->journal.writers, (std::map<RelPath, unsigned>{{RelPath("to/x"), 1}}));
  // Its close, which names the writer and not the path it opened, leaves
  // nothing counted.
  s->write_closed(writer);
  EXPECT_TRUE(s->journal.writers.empty());
  EXPECT_EQ(s->ledger.pins, (std::set<RelPath>{RelPath("to/pinned")}));
  EXPECT_EQ(s->ledger.observations,
            (korvel_core::model::Observed{{RelPath("fromage"), {1, 1}}, {RelPath("to/old"), {4, 4}}}));
  // Both files made locally inside the folder are tracked as local-only under their new names.
  EXPECT_EQ(s->ledger.local_only, (std::set<RelPath>{RelPath("to/x"), RelPath("to/y")}));
  // What survives a restart says the same.
  auto rows = sql_rows(dir / "korvel.db", "SELECT op, path FROM journal ORDER BY seq");
  // Each stored journal row holds its path after a '|', and every one of them lies under to/.
  for (const auto& row : rows) EXPECT_TRUE(row.find("|to/") != std::string::npos) << row;
  EXPECT_EQ(sql_rows(dir / "korvel.db", "SELECT path FROM pins"), (std::vector<std::string>{"to/pinned"}));
}

TEST_F(FolderOps, APendingMoveInARenamedFolderIsFoundUnderTheNewNames) {
  script->answer_plays([](const Plan&, Seq) { return Outcome(engine::play::outcome::Deferred{}); });
  spin_served();
  put("from/a", "123");
  engine->state()->ledger.observe(RelPath("from/a"), {3, 3});
  server->inject("POST", "/api/files/mv", Fault{.delay = 2s});
  auto renaming = std::async(std::launch::async, [&] { return run(fsx().rename(RelPath("from"), RelPath("to"), true)); });
  ASSERT_TRUE(eventually([&] { return requests_to("/api/files/mv") == 1; }));
  // The open writer holds the move below as a pending operation instead of a queued plan.
  engine->state()->write_opened(RelPath("from/a"));
  engine->record(op::Move{RelPath("from/a"), RelPath("from/b")});  // pending, held by the writer
  auto r = renaming.get();
  ASSERT_TRUE(r) << (r ? std::string() : r.error().to_string());
  // Both ends of the pending move were rekeyed to the new folder name.
  ASSERT_EQ(journal(), (std::vector<std::string>{"mv to/a->to/b"}));
  // The file moved within the folder is still the server's file, now under
  // the folder's new name; nothing is left under the old one.
  EXPECT_EQ(engine->upstream_of(RelPath("to/b")), RelPath("to/a"));
  EXPECT_EQ(engine->upstream_of(RelPath("from/b")), std::nullopt);
  // The old name has no fate left, and the new name has one.
  EXPECT_FALSE(engine->state()->fate(RelPath("from/a")));
  EXPECT_TRUE(engine->state()->fate(RelPath("to/a")));
}

TEST_F(FolderOps, AFolderRenameTheServerDoesNotKnowStillRekeys) {
  spin_served();
  engine->state()->ledger.observe(RelPath("ghost/f"), {2, 2});
  Capture log;
  // The server has no folder named ghost, yet the rename still succeeds locally.
  auto r = run(fsx().rename(RelPath("ghost"), RelPath("spirit"), true));
  ASSERT_TRUE(r) << (r ? std::string() : r.error().to_string());
  EXPECT_TRUE(log.contains(Level::Info, "renamed ghost/ -> spirit/"));
  EXPECT_TRUE(engine->state()->ledger.observations.contains(RelPath("spirit/f")));
  // No freeze is left on the old name once the rename has returned.
  EXPECT_FALSE(engine->is_frozen(RelPath("ghost")));
}

TEST_F(FolderOps, AFolderRenameTheServerRefusesLeavesEverythingAsItWas) {
  spin_served();
  put("locked/a/f", "x");
  ::chmod((dir / "server/locked").c_str(), 0555);
  engine->state()->ledger.observe(RelPath("locked/a/f"), {1, 1});
  engine::cache::Cache(engine).pin(RelPath("locked/a"));
  auto r = run(fsx().rename(RelPath("locked/a"), RelPath("locked/b"), true));
  ::chmod((dir / "server/locked").c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::PermissionDenied);
  auto s = engine->state();
  // After the refusal the observation, the pin and the freeze state all stay as they were.
  EXPECT_TRUE(s->ledger.observations.contains(RelPath("locked/a/f")));
  EXPECT_EQ(s->ledger.pins, (std::set<RelPath>{RelPath("locked/a")}));
  EXPECT_FALSE(engine->is_frozen(RelPath("locked/a")));
}

// A file open for writing is counted where its file is now: a rename takes
// its writers along, and a file renamed over or removed has none left at
// its name, so the file that takes the name is not held for them.
TEST_F(FolderOps, WritersGoWithTheirFile) {
  spin_served();
  const auto moved = fsx().write_opened(RelPath("d/f"));
  const auto replaced = fsx().write_opened(RelPath("e"));
  const auto removed = fsx().write_opened(RelPath("r"));
  auto writers = [&] { return engine->state()->journal.writers; };
  using Counts = std::map<RelPath, unsigned>;
  // The count follows the moved file from d/f to d/g.
  engine->record(op::Move{RelPath("d/f"), RelPath("d/g")});
  EXPECT_EQ(writers(), (Counts{{RelPath("d/g"), 1}, {RelPath("e"), 1}, {RelPath("r"), 1}}));
  // Moving d/g over e drops e's old writer; e now counts only the moved file's writer.
  engine->record(op::Move{RelPath("d/g"), RelPath("e")});
  EXPECT_EQ(writers(), (Counts{{RelPath("e"), 1}, {RelPath("r"), 1}}));
  // Removing r drops its writer count.
  engine->record(op::Remove{RelPath("r")});
  EXPECT_EQ(writers(), (Counts{{RelPath("e"), 1}}));
  fsx().write_closed(replaced);
  fsx().write_closed(removed);
  // Closes from writers whose file lost its name must not lower the count of the file now at that
  // name.
  EXPECT_EQ(writers(), (Counts{{RelPath("e"), 1}}))
      << "the writers of files that lost their name count nowhere";
  // The moved file's close finds its count at e, and the map empties.
  fsx().write_closed(moved);
  EXPECT_TRUE(writers().empty());
}

TEST_F(FolderOps, WriteNoticesAndReset) {
  spin_served();
  auto before = engine->scheduler().counters()->wakeups.load();
  const auto first = fsx().write_opened(RelPath("f"));
  const auto second = fsx().write_opened(RelPath("f"));
  // Two opens of one path count 2 there.
  EXPECT_EQ(engine->state()->journal.writers.at(RelPath("f")), 2u);
  fsx().write_closed(first);
  fsx().write_closed(second);
  // A further close with handle 0 must leave the already empty map as it is.
  fsx().write_closed(0);
  EXPECT_TRUE(engine->state()->journal.writers.empty());
  // The closes wake the scheduler at some point, so it reads the wakeup counter until it passes
  // the earlier value.
  EXPECT_TRUE(eventually([&] { return engine->scheduler().counters()->wakeups.load() > before; }));

  engine->record(op::Write{RelPath("mine")});
  engine::cache::Cache(engine).pin(RelPath("p"));
  engine->state()->ledger.observe(RelPath("o"), {1, 1});
  // reset clears pending operations, pins, observations and local-only paths, and also the pins
  // stored in the database.
  engine::system::System(engine).reset();
  auto s = engine->state();
  EXPECT_TRUE(s->journal.pending.empty());
  EXPECT_TRUE(s->ledger.pins.empty());
  EXPECT_TRUE(s->ledger.observations.empty());
  EXPECT_TRUE(s->ledger.local_only.empty());
  EXPECT_TRUE(sql_rows(dir / "korvel.db", "SELECT path FROM pins").empty());
}

}  // namespace
