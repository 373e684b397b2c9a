// The scheduler task on a real runtime: its handle, the plays and downloads
// it starts through the engine's task bodies, flushes and their limits,
// abnormal endings, and its end with the engine.

#include "korvel_core/engine/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/play/play.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/system.hpp"
#include "korvel_core/log.hpp"
#include "support/engine_fixture.hpp"
#include "support/eventually.hpp"

namespace {

using namespace korvel_test;
using namespace std::chrono_literals;
using korvel_core::IoError;
using korvel_core::log::Capture;
using korvel_core::log::Level;
using korvel_core::model::Observation;
using korvel_core::model::op::Create;
using korvel_core::model::op::Write;
using engine::scheduler::UploadStatus;
namespace outcome = engine::play::outcome;
namespace runtime = korvel_core::async::runtime;
namespace download = engine::download;

// Runs the real scheduler through the engine fixture; `script` stands in for the play and download
// task bodies, and `advance` moves the fixture's clock.
class Scheduler : public EngineFixture {
 protected:
  // A create followed by a write makes the step plan a save marked "(new)".
  void create(const std::string& path) {
    engine->record(Create{RelPath(path)});
    engine->record(Write{RelPath(path)});
  }
  // Reads the status the scheduler last published; it changes on runtime threads, so checks go
  // through `status_becomes`.
  UploadStatus status() { return engine->scheduler().status().get(); }
  bool status_becomes(UploadStatus s) {
    return eventually([&] { return status() == s; });
  }
  download::ProgressReceiver stream(const std::string& path) {
    auto [tx, rx] = async::watched::channel(download::Progress{});
    // The observation {3, 4} is what a finished download reports in its Done progress.
    engine->scheduler().stream(RelPath(path), dir / (path + ".part"), std::move(tx), Observation{3, 4}, std::nullopt);
    return rx;
  }
};

TEST_F(Scheduler, ARecordedSaveIsReplayedAndSettledIntoTheLedger) {
  spin();
  create("docs/a.txt");
  // One second is past the debounce, so the recorded save is released and reaches the script.
  advance(1s);
  ASSERT_TRUE(script->wait_plays(1));
  auto [seq, plan] = script->plays()[0];
  EXPECT_EQ(korvel_core::model::to_string(plan), "save docs/a.txt (new)");
  EXPECT_TRUE(status_becomes(UploadStatus::Busy));
  script->finish(seq, outcome::Saved{Observation{10, 20}, std::nullopt, false});
  ASSERT_TRUE(status_becomes(UploadStatus::Idle));
  auto s = engine->state();
  EXPECT_TRUE(s->journal.plans.empty());
  EXPECT_EQ(s->ledger.observations.at(RelPath("docs/a.txt")), (Observation{10, 20}));
}

TEST_F(Scheduler, NoMoreThanFourPlaysRunAtOnce) {
  spin();
  for (int i = 0; i < 10; ++i) create(fmt::format("f{}", i));
  advance(1s);
  // After four plays have started, the 50 ms sleep gives a fifth time to appear if the limit were
  // broken.
  ASSERT_TRUE(script->wait_plays(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script->plays().size(), 4u);
  // Each round waits for up to `done + 4` started plays, then finishes the oldest: round 0 waits
  // for 4, round 6 and later for all 10.
  for (std::size_t done = 0; done < 10; ++done) {
    ASSERT_TRUE(script->wait_plays(std::min<std::size_t>(done + 4, 10)));
    auto seq = script->plays()[done].first;
    script->finish(seq, outcome::Saved{Observation{1, 1}, std::nullopt, false});
  }
  ASSERT_TRUE(status_becomes(UploadStatus::Idle));
  EXPECT_EQ(script->most_parked_plays(), 4u);
}

TEST_F(Scheduler, AFlushPushesPastTheDebounceAndReturnsOnceEverythingIsSettled) {
  spin();
  create("a");
  create("b");
  // Runs the flush on its own thread, since it blocks until the plans settle; no clock is moved,
  // so the flush alone starts them.
  auto flushed = std::async(std::launch::async, [&] { return run(engine::system::System(engine).flush()); });
  ASSERT_TRUE(script->wait_plays(2));  // no clock was moved
  // The flush must still be waiting while both plays run.
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  for (auto& [seq, plan] : script->plays()) script->finish(seq, outcome::Saved{Observation{1, 1}, std::nullopt, false});
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
  EXPECT_EQ(status(), UploadStatus::Idle);
}

TEST_F(Scheduler, AFlushOverAFailingPlanReturnsAtItsLimitAndLeavesTheStatusBlocked) {
  spin();
  // Every play fails with EIO, so the plan never settles.
  script->answer_plays([](const auto&, auto) { return Outcome(outcome::Failed{IoError::os(EIO)}); });
  create("a");
  auto began = std::chrono::steady_clock::now();
  // The flush gives up at its 300 ms limit and still returns success.
  EXPECT_TRUE(run(engine->scheduler().flush(300ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_TRUE(status_becomes(UploadStatus::Blocked));
  // With the clock not advanced, the back-off after the first failure never ends, so only one play
  // is seen.
  EXPECT_EQ(script->plays().size(), 1u);  // retried only after its back-off
}

TEST_F(Scheduler, AReplayThatEndsAbnormallyFailsItsPlanAndBlocks) {
  Capture logs;
  spin();
  create("a");
  advance(1s);
  ASSERT_TRUE(script->wait_plays(1));
  // Makes the play end abnormally rather than with an outcome; it is counted as one failed
  // attempt.
  script->crash(script->plays()[0].first);
  ASSERT_TRUE(status_becomes(UploadStatus::Blocked));
  EXPECT_TRUE(logs.contains(Level::Error, "replay save a (new): replay panicked"));
  EXPECT_EQ(engine->state()->journal.plans.begin()->second.attempts, 1u);
}

TEST_F(Scheduler, AJournalStuckFor120SecondsIsReportedAsAnError) {
  Capture logs;
  spin();
  script->answer_plays([](const auto&, auto) { return Outcome(outcome::Failed{IoError::os(EIO)}); });
  create("a");
  advance(1s);
  ASSERT_TRUE(script->wait_plays(1));
  ASSERT_TRUE(status_becomes(UploadStatus::Blocked));
  // 130 s passes the 120 s stall threshold; the real report lists the pending plan by name, unlike
  // the loop tests' count.
  advance(130s);
  ASSERT_TRUE(eventually([&] {
    return logs.contains(Level::Error, "sync stalled: 1 pending plans, none retired: [save a (new)]");
  }));
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("sync stalled")) {
      EXPECT_EQ(r.target, "korvel_core::engine::scheduler");
    }
  }
}

TEST_F(Scheduler, ADownloadTaskThatEndsAbnormallyIsLogged) {
  Capture logs;
  spin();
  auto progress = stream("d");
  ASSERT_TRUE(script->wait_streams(1));
  ASSERT_TRUE(status_becomes(UploadStatus::Busy));
  // The download task ends abnormally: the error is logged from the scheduler's target, its slot
  // is freed, and the status falls back to Idle.
  script->crash_stream(RelPath("d"));
  ASSERT_TRUE(status_becomes(UploadStatus::Idle));
  EXPECT_TRUE(logs.contains(Level::Error, "download task failed: scripted download crashed"));
  bool from_scheduler = false;
  for (const auto& r : logs.records())
    if (r.target == "korvel_core::engine::scheduler" && r.message.starts_with("download task failed")) from_scheduler = true;
  EXPECT_TRUE(from_scheduler);
  // The scheduler no longer holds this download's progress sender.
  EXPECT_TRUE(progress.sender_gone());
}

TEST_F(Scheduler, ASeventhDownloadStartsWhenOneOfSixEnds) {
  spin();
  std::vector<download::ProgressReceiver> progress;
  for (int i = 0; i < 7; ++i) progress.push_back(stream(fmt::format("d{}", i)));
  ASSERT_TRUE(script->wait_streams(6));
  // Gives a seventh download time to start if the six-slot limit were broken.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script->streams().size(), 6u);
  script->finish_stream(RelPath("d3"));
  ASSERT_TRUE(script->wait_streams(7));
  EXPECT_EQ(script->streams()[6], RelPath("d6"));
  // The finished download's last progress carries the observation given to `stream`.
  EXPECT_EQ(progress[3].get(), (download::Progress{3, download::status::Done{Observation{3, 4}}}));
}

TEST_F(Scheduler, ASweepRequestStartsASweep) {
  spin();
  // Two requests give two sweeps; they are not merged into one.
  engine->scheduler().sweep();
  engine->scheduler().sweep();
  EXPECT_TRUE(eventually([&] { return script->sweeps() == 2; }));
}

TEST_F(Scheduler, WithTheEngineDroppedTheSchedulerEndsWithoutAnotherPass) {
  spin();
  ASSERT_TRUE(eventually([&] { return engine->scheduler().counters()->passes > 0; }));
  auto counters = engine->scheduler().counters();
  auto status = engine->scheduler().status();
  std::this_thread::sleep_for(20ms);
  // Read after a short pause, so that the count must equal the one after the reset if no pass runs
  // once the engine is gone.
  auto passes = counters->passes.load();
  engine.reset();
  ASSERT_TRUE(eventually([&] { return status.sender_gone(); }));
  EXPECT_EQ(counters->passes.load(), passes);
}

// The play holds the engine: it is still settled, into the ledger on disk,
// and only then does the scheduler end.
TEST_F(Scheduler, APlayRunningWhenTheEngineIsDroppedIsStillSettled) {
  spin();
  create("a");
  advance(1s);
  ASSERT_TRUE(script->wait_plays(1));
  auto status = engine->scheduler().status();
  // The running play holds the engine, so the scheduler keeps its status sender until that play is
  // settled.
  engine.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(status.sender_gone());
  script->finish(script->plays()[0].first, outcome::Saved{Observation{7, 8}, std::nullopt, false});
  ASSERT_TRUE(eventually([&] { return status.sender_gone(); }));
  // Opening the ledger file again shows the settlement reached disk and the journal has no plans
  // left.
  auto ledger = engine::ledger::Ledger::open(dir / "korvel.db");
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->observations.at(RelPath("a")), (Observation{7, 8}));
  EXPECT_TRUE(ledger->journal_load().plans.empty());
}

TEST(SchedulerHandle, WithTheSchedulerGoneMessagesAreDroppedAndAFlushReturnsAtOnce) {
  Watchdog watchdog(60s, "SchedulerHandle.WithTheSchedulerGone");
  runtime::Runtime rt({.workers = 1, .blocking = 1});
  // Dropping the driver at once leaves the handle with no scheduler behind it.
  auto [handle, driver] = engine::scheduler::prepare();
  { auto gone = std::move(driver); }
  auto [tx, rx] = async::watched::channel(download::Progress{});
  // The request is dropped together with its progress sender, which the check below shows.
  handle.stream(RelPath("a"), "a.0.part", std::move(tx), Observation{}, std::nullopt);
  EXPECT_TRUE(rx.sender_gone());
  handle.kick();
  // With no scheduler to answer, the flush returns success at once despite its one-hour limit.
  EXPECT_TRUE(runtime::block_on(rt.handle(), handle.flush(std::chrono::hours(1))));
  EXPECT_TRUE(handle.status().sender_gone());
  EXPECT_EQ(handle.status().get(), UploadStatus::Idle);
}

// A limit too large for the clock is no limit, not one already past.
TEST(SchedulerHandle, AFlushWithoutALimitWaitsForTheAnswer) {
  Watchdog watchdog(60s, "SchedulerHandle.AFlushWithoutALimitWaitsForTheAnswer");
  runtime::Runtime rt({.workers = 2, .blocking = 1});
  auto [handle, driver] = engine::scheduler::prepare();
  auto answer = std::make_shared<async::notify::Notify>();
  // Stands in for the scheduler: waits on the bell while no message is queued, and answers the
  // first flush only after `answer` is notified.
  auto fake = [](engine::scheduler::Driver driver, std::shared_ptr<async::notify::Notify> answer) -> runtime::Task<void> {
    for (;;) {
      auto msg = driver.receiver.try_recv();
      if (!msg) {
        co_await driver.bell->wait();
        continue;
      }
      if (auto* flush = std::get_if<engine::scheduler::msg::Flush>(&msg->v)) {
        co_await answer->wait();
        std::move(flush->reply).send({});
        co_return;
      }
    }
  };
  runtime::spawn(rt.handle(), fake(std::move(driver), answer));
  auto flushed = std::async(std::launch::async, [&] {
    // The largest duration must mean no limit, so the flush keeps waiting instead of returning as
    // if its limit had passed.
    return runtime::block_on(rt.handle(), handle.flush(std::chrono::steady_clock::duration::max()));
  });
  // After 100 ms the flush must still be waiting for the fake's answer.
  EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
  answer->notify();
  EXPECT_TRUE(flushed.get());
}

}  // namespace
