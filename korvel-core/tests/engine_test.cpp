// The engine object: start-up, its lock, the small synchronous operations
// and the facades' operations built so far.

#include "korvel_core/engine/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "engine/gates/gates.hpp"
#include "engine/play/play.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/config.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/engine/system.hpp"
#include "korvel_core/log.hpp"
#include "support/engine_fixture.hpp"
#include "support/eventually.hpp"
#include "support/journal.hpp"
#include "support/sql_rows.hpp"

namespace {

using namespace korvel_test;
using namespace std::chrono_literals;
using korvel_core::log::Capture;
using korvel_core::log::Level;
using korvel_core::model::Observation;
namespace outcome = engine::play::outcome;

// Each test gets the engine, its folder dir, the clock, the play script and the spin and run
// helpers from EngineFixture.
class EngineTest : public EngineFixture {
 protected:
  // Folds the recorded operations into plans at once, starting none.
  void fold() { engine->step(0, true); }
};

TEST_F(EngineTest, IsFrozenCoversAFrozenFolderAndWhatIsBeneathIt) {
  spin();
  struct Case {
    const char* path;
    bool frozen;
  };
  // Before any freeze nothing is frozen, the root "" included.
  for (auto [path, frozen] : {Case{"a", false}, Case{"a/b", false}, Case{"", false}}) EXPECT_EQ(engine->is_frozen(RelPath(path)), frozen) << path;
  {
    // The freeze lasts only as long as the returned guard is alive.
    auto guard = engine->freeze({RelPath("a")});
    // "ab" shares the text prefix "a" but is a sibling, so freezing goes by whole path components,
    // not by string prefix.
    for (auto [path, frozen] : {Case{"a", true}, Case{"a/b", true}, Case{"a/b/c", true}, Case{"ab", false}, Case{"", false}, Case{"b", false}})
      EXPECT_EQ(engine->is_frozen(RelPath(path)), frozen) << path;
    {
      // This guard names "a" a second time, so dropping it must release "x/y" while the outer
      // guard keeps "a" frozen.
      auto overlapping = engine->freeze({RelPath("a"), RelPath("x/y")});
      EXPECT_TRUE(engine->is_frozen(RelPath("x/y/z")));
    }
    EXPECT_TRUE(engine->is_frozen(RelPath("a")));  // the first freeze still holds it
    EXPECT_FALSE(engine->is_frozen(RelPath("x/y")));
  }
  // With the last guard gone, nothing stays frozen.
  EXPECT_FALSE(engine->is_frozen(RelPath("a")));
}

TEST_F(EngineTest, TheStallReportNamesFivePlansAndCountsTheRest) {
  spin();
  // An engine with no plans reports a zero count and an empty list.
  EXPECT_EQ(engine->stall_report(), "0 pending plans, none retired: []");
  // Each Create folds into one "save fN (new)" plan.
  for (int i = 0; i < 5; ++i) engine->record(korvel_core::model::op::Create{RelPath(fmt::format("f{}", i))});
  fold();
  EXPECT_EQ(engine->stall_report(),
            "5 pending plans, none retired: [save f0 (new), save f1 (new), save f2 (new), save f3 (new), save f4 (new)]");
  // Seven plans: the report names the first five and counts the other 7 - 5 = 2.
  for (int i = 5; i < 7; ++i) engine->record(korvel_core::model::op::Create{RelPath(fmt::format("f{}", i))});
  fold();
  EXPECT_EQ(engine->stall_report(),
            "7 pending plans, none retired: [save f0 (new), save f1 (new), save f2 (new), save f3 (new), save f4 "
            "(new), ... 2 more]");
}

TEST_F(EngineTest, ALostMoveIsRewrittenOnlyFromARegularCacheFile) {
  spin();
  // The cache copies sit under dir/cache, keyed by the same relative paths the engine uses.
  auto cache = dir / "cache";
  std::filesystem::create_directories(cache / "d/folder");
  write_file(cache / "d/file", "x");
  struct Case {
    const char* dest;
    std::optional<Observation> seen;
    bool rewrite;
    bool conflict;
  };
  // A rewrite to the same path is offered only when the cache holds a regular file there. A
  // conflict is flagged when an observation was passed in, or when no regular file exists. So
  // "d/file" without an observation rewrites cleanly, and "d/file" with one rewrites and also
  // conflicts.
  for (const auto& c : {Case{"d/file", std::nullopt, true, false}, Case{"d/file", Observation{1, 2}, true, true},
                        Case{"d/folder", std::nullopt, false, true}, Case{"d/missing", std::nullopt, false, true},
                        Case{"d/missing", Observation{1, 2}, false, true}}) {
    auto o = engine->move_lost(RelPath(c.dest), c.seen);
    // move_lost must always answer with the MoveLost outcome, never with another variant.
    auto* lost = std::get_if<outcome::MoveLost>(&o.v);
    ASSERT_TRUE(lost);
    // The observation passed in is handed back unchanged.
    EXPECT_EQ(lost->seen, c.seen) << c.dest;
    EXPECT_EQ(lost->rewrite.has_value(), c.rewrite) << c.dest;
    if (c.rewrite) {
      EXPECT_EQ(*lost->rewrite, RelPath(c.dest));
    }
    EXPECT_EQ(lost->conflict, c.conflict) << c.dest;
  }
}

TEST_F(EngineTest, WaitUploadsWaitsForAGateBelowOnlyWithSubtree) {
  spin();
  // With no upload gate held, the wait finishes at once.
  EXPECT_TRUE(run(engine->wait_uploads(RelPath("d"), true)));  // nothing running
  // Holding the gate of "d/e/f" stands in for an upload running beneath "d".
  auto gate = engine->transfers().upload_gate(RelPath("d/e/f"));
  auto held = gate->lock();
  // Without the subtree flag only "d" itself counts, and the held gate lies below it.
  EXPECT_TRUE(run(engine->wait_uploads(RelPath("d"), false)));
  // The held gate lies above "d/e/f/g", not beneath it, so it is not waited for.
  EXPECT_TRUE(run(engine->wait_uploads(RelPath("d/e/f/g"), true)));
  auto waiting = std::async(std::launch::async, [&] { return run(engine->wait_uploads(RelPath("d"), true)); });
  // Still blocked after 50ms shows the subtree wait really waits on the held gate.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// The set of uploads to wait for is fixed when wait_uploads is called, not when its task runs.
TEST_F(EngineTest, AnUploadThatStartsAfterTheCallIsNotWaitedFor) {
  spin();
  auto wait = engine->wait_uploads(RelPath("d"), true);
  auto gate = engine->transfers().upload_gate(RelPath("d/x"));
  auto held = gate->lock();
  EXPECT_TRUE(run(std::move(wait)));
}

// The hold of an emptied copy reads the cache copy under the store's root.
TEST_F(EngineTest, TheStepHoldsAWriteThatEmptiedAKnownFile) {
  spin();
  // The ledger knows "d/a" with size 10, so an empty cache copy looks like a write that emptied
  // it.
  engine->state()->ledger.observe(RelPath("d/a"), Observation{10, 1});
  std::filesystem::create_directories(dir / "cache/d");
  write_file(dir / "cache/d/a", "");
  engine->record(korvel_core::model::op::Write{RelPath("d/a")});
  clock->advance(300ms);
  // The step makes no plan for the write. Instead it returns a wake time so the write is looked at
  // again later.
  auto held = engine->step(0, false);
  EXPECT_TRUE(engine->state()->journal.plans.empty());
  ASSERT_TRUE(held.wake.at);
  // Once the cache copy has content again, the next step folds the write into one plan.
  write_file(dir / "cache/d/a", "now with content");
  engine->step(0, false);
  EXPECT_EQ(engine->pending(), 1u);
}

TEST_F(EngineTest, DeletingAFolderJournalsItAndLogsOnceAFileIsRecorded) {
  Capture logs;
  spin();
  engine::fs::Fs fs(engine);
  // Deleting a file only records an "rm" operation; no plan exists yet.
  fs.delete_(RelPath("d/file"), false);
  EXPECT_EQ(pending_text(*engine->state()), "rm d/file");
  // Deleting the folder absorbs the pending "rm" of its file into a single "rmdir d" plan.
  fs.delete_(RelPath("d"), true);
  {
    auto s = engine->state();
    EXPECT_EQ(plans_text(*s), "rmdir d");
    EXPECT_EQ(pending_text(*s), "");
  }
  // Only the folder's deletion is logged, once, at info level, with a trailing slash marking a
  // folder.
  std::size_t lines = 0;
  for (const auto& r : logs.records())
    if (r.target == "korvel_core::engine::fs") {
      ++lines;
      EXPECT_EQ(r.message, "journaled rmdir d/");
      EXPECT_EQ(r.level, Level::Info);
    }
  EXPECT_EQ(lines, 1u);
}

TEST_F(EngineTest, SystemFlushReturnsOnceTheJournalIsIdle) {
  spin();
  engine->record(korvel_core::model::op::Create{RelPath("a")});
  // flush runs on its own thread because it blocks until the journal is idle.
  auto flushed = std::async(std::launch::async, [&] { return run(engine::system::System(engine).flush()); });
  // The engine must start playing the plan before the script can finish it.
  ASSERT_TRUE(script->wait_plays(1));
  script->finish(script->plays()[0].first, outcome::Saved{Observation{1, 1}, std::nullopt, false});
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready);
  // After flush returns, the scheduler reports no upload running.
  EXPECT_EQ(engine->scheduler().status().get(), engine::scheduler::UploadStatus::Idle);
}

TEST_F(EngineTest, BlockOnFromAnEngineTaskIsRefused) {
  spin();
  // This task runs on the engine and tries to block on the engine from inside.
  auto inner = [](std::shared_ptr<engine::Engine> e) -> async::runtime::Task<korvel_core::Expected<int, korvel_core::IoError>> {
    auto nested = []() -> async::runtime::Task<int> { co_return 1; };
    co_return e->block_on(nested());
  };
  // The nested call is refused with EDEADLK rather than hanging, and the outer call hands that
  // failure back.
  auto r = engine->block_on(inner(engine));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EDEADLK);
}

TEST_F(EngineTest, AFailureWhileHoldingTheStateLockIsFatal) {
  // The threadsafe style runs the test again in a fresh process, because the engine already runs
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  spin();
  // An exception leaving while the state guard is held must end the process with this message, not
  // unwind quietly.
  EXPECT_DEATH(
      {
        // The dying process runs the test afresh in a folder of its own,
        // which nothing would remove after it.
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        auto s = engine->state();
        throw std::runtime_error("half-way through");
      },
      "sync state lock was left by a failure");
}

// Observations and signatures reach the file once the lock is let go,
// without anyone flushing them, and before any later statement.
TEST_F(EngineTest, LedgerWritesLeftBehindReachTheFileOnceTheStateLockIsLetGo) {
  spin();
  // The ledger is an SQLite file in the test folder, read back directly with SQL.
  const auto db = dir / "korvel.db";
  {
    auto s = engine->state();
    s->ledger.observe(RelPath("a"), Observation{1, 2});
    // The signature byte 7 reads back from hex() as "07".
    s->ledger.sign_set(RelPath("a"), {7});
  }
  // The writes land in the background, so the check polls until both tables match.
  EXPECT_TRUE(eventually([&] {
    return sql_rows(db, "SELECT path || ' ' || size || ' ' || time FROM observations") ==
               std::vector<std::string>{"a 1 2"} &&
           sql_rows(db, "SELECT hex(sig) FROM signatures") == std::vector<std::string>{"07"};
  }));
  {
    auto s = engine->state();
    s->ledger.observe(RelPath("b"), Observation{3, 4});
    // Observing and then forgetting "b" in one hold must leave no row for "b".
    s->ledger.forget(RelPath("b"), {});
  }
  {
    auto s = engine->state();
    s->ledger.observe(RelPath("c"), Observation{5, 6});
  }
  // The ORDER BY gives a fixed order; the rows show "b" was forgotten and "c" arrived in a later
  // hold.
  EXPECT_TRUE(eventually([&] { return sql_rows(db, "SELECT path FROM observations ORDER BY path") ==
                                      std::vector<std::string>{"a", "c"}; }));
}

// A ledger path without a folder puts the data folder in the current one.
TEST(EngineStart, ALedgerPathWithoutAFolderReadsTheConfigurationHere) {
  TempDir dir;
  auto previous = std::filesystem::current_path();
  // The bare ledger path "korvel.db" resolves against the current folder, so the test moves into
  // its temp folder.
  std::filesystem::current_path(dir.path());
  // The configuration sits beside the ledger and ignores any path component named "secret".
  write_file(dir / "korvel.toml", "[sync]\nignore = [\"secret\"]\n");
  async::runtime::Runtime rt({.workers = 1, .blocking = 1});
  {
    // No first argument is passed; the store puts its cache under dir and its ledger at the bare
    // "korvel.db".
    auto engine = engine::Engine::spin_up(rt.handle(), nullptr,
                                          std::make_unique<TempStore>(dir / "cache", std::filesystem::path("korvel.db")));
    EXPECT_TRUE(engine->ignore().matches(RelPath("a/secret")));
    // A name the configuration does not list is not ignored.
    EXPECT_FALSE(engine->ignore().matches(RelPath("a/node_modules")));
    EXPECT_TRUE(engine->state()->ledger.connected());
    // The status handle outlives the engine so the teardown can be observed.
    auto status = engine->scheduler().status();
    engine.reset();
    // Dropping the last engine reference closes the status sender, though not at once.
    EXPECT_TRUE(eventually([&] { return status.sender_gone(); }));
  }
  // The ledger file was created in the current folder, beside the configuration.
  EXPECT_TRUE(std::filesystem::exists(dir / "korvel.db"));
  // The working directory is process-wide, so it is restored for the tests that follow.
  std::filesystem::current_path(previous);
}

}  // namespace
