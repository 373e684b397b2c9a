// The scheduler's decisions, driven pass by pass on a hand-driven clock over
// a real sync state, without a runtime: what starts, what is answered, what
// is reported and which status is published.

#include "engine/scheduler/loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/journal.hpp"

namespace {

using namespace korvel_test;
using namespace std::chrono_literals;
using korvel_core::IoError;
using korvel_core::engine::scheduler::Reply;
using korvel_core::engine::scheduler::Stream;
using korvel_core::engine::scheduler::UploadStatus;
using korvel_core::engine::scheduler::loop::Loop;
using korvel_core::engine::scheduler::loop::Pass;
using korvel_core::model::Observation;
namespace outcome = korvel_core::engine::play::outcome;
namespace runtime = korvel_core::async::runtime;
namespace download = korvel_core::engine::download;

// The sync state as the loop sees it, counting what it is asked.
class StateJournal final : public engine::scheduler::loop::Journal {
 public:
  // Holds references only, so the ignore rules and the state must outlive the journal; the fixture
  // declares `state` before `journal`, so the state is built first.
  StateJournal(const korvel_core::config::Ignore& ignore, engine::state::State& state)
      : ignore_(ignore), state_(state) {}
  // Each call appends the limit the loop asked for, so tests can see how many new plays a pass
  // allowed; the step itself goes to the real state with a predicate that answers false for every
  // path.
  engine::state::StepResult step(std::size_t limit, bool forced) override {
    limits.push_back(limit);
    return state_.step(limit, forced, ignore_, [](const RelPath&) { return false; });
  }
  void rush() override { state_.rush(); }
  bool settle(engine::ledger::Seq seq, engine::play::Outcome o) override { return state_.settle(seq, std::move(o)); }
  std::size_t pending() override { return state_.journal.plans.size(); }
  // Only the plan count goes into the report, which is why a single failing plan is reported as "1
  // plans".
  std::string stall_report() override { return fmt::format("{} plans", state_.journal.plans.size()); }
  bool busy_within(const std::vector<RelPath>& folders) override { return state_.busy_within(folders); }

  // One entry per `step` call, in call order; e.g. {4, 0, 1} means four free slots, then none,
  // then one.
  std::vector<std::size_t> limits;

 private:
  const korvel_core::config::Ignore& ignore_;
  engine::state::State& state_;
};

// Drives the loop by hand, one `pass` at a time, on the fixture's clock; nothing runs between
// passes unless the test calls it.
class SchedulerLoop : public JournalTest {
 protected:
  // A status lands in `published` only when the pass returns one, so `published` lists changes,
  // not one entry per pass.
  Pass pass() {
    auto p = loop.pass(journal, clock->now());
    if (p.publish) published.push_back(*p.publish);
    return p;
  }
  void record(std::string_view op) { state.record(parse_op(op)); }
  // Finishes a play with a successful save.
  void saved(const engine::scheduler::loop::StartPlay& p) {
    // The saved observation is {1, 1}, which is what the ledger checks below expect for a saved
    // path.
    loop.play_finished(p.id, p.seq, outcome::Saved{Observation{1, 1}, std::nullopt, false}, &journal, clock->now());
  }
  void failed(const engine::scheduler::loop::StartPlay& p) {
    // An EIO failure counts an attempt on the plan, starts its back-off and makes the loop
    // blocked.
    loop.play_finished(p.id, p.seq, outcome::Failed{IoError::os(EIO)}, &journal, clock->now());
  }
  // The `Reply` half goes to `loop.flush`; the receiver stays here so a test can see whether the
  // flush was answered or closed.
  std::pair<Reply, async::oneshot::Receiver<std::monostate>> reply() {
    return async::oneshot::channel<std::monostate>();
  }
  // Every stream has the observation {5, 5} and a `.part` file next to its path; when `progress`
  // is given, the receiver is kept so a test can later ask whether the loop still holds the
  // sender.
  Stream stream(const std::string& path, std::vector<download::ProgressReceiver>* progress = nullptr) {
    auto [tx, rx] = async::watched::channel(download::Progress{});
    if (progress) progress->push_back(std::move(rx));
    return Stream{.path = RelPath(path), .part = dir / (path + ".part"), .progress = std::move(tx),
                  .seen = Observation{5, 5}, .base = std::nullopt, .copy = {}, .reader = nullptr};
  }

  // Member order matters: `journal` refers to `state`, and `loop` is started at the clock's
  // current instant.
  State state = open();
  StateJournal journal{ignore, state};
  Loop loop{clock->now()};
  std::vector<UploadStatus> published;
};

TEST_F(SchedulerLoop, AKickStartsWhatTheStepReleasesOnceTheDebounceIsOver) {
  record("c a");
  record("w a");
  // Create then write of the same path: the debounce is not over, so nothing starts and the pass
  // asks to be woken when it is.
  auto first = pass();
  EXPECT_TRUE(first.plays.empty());
  ASSERT_TRUE(first.wake);
  EXPECT_EQ(*first.wake, instant(250));  // the quiet period after the last write

  // Moves the hand clock to 250 ms after the start, the wake-up instant the first pass gave.
  at(250);
  auto second = pass();
  ASSERT_EQ(second.plays.size(), 1u);
  auto* save = std::get_if<korvel_core::model::plan::Save>(&second.plays[0].plan.v);
  ASSERT_TRUE(save);
  EXPECT_EQ(save->path, RelPath("a"));
  saved(second.plays[0]);
  // This pass settles the save, empties the journal and publishes Idle after the earlier Busy.
  pass();
  EXPECT_TRUE(state.journal.plans.empty());
  EXPECT_EQ(state.ledger.observations.at(RelPath("a")), (Observation{1, 1}));
  EXPECT_EQ(published, (std::vector{UploadStatus::Busy, UploadStatus::Idle}));
}

// Six plans but four slots: the first pass asks `step` for 4, the second for 0 because all slots
// are taken, and after one save the third asks for 1, leaving 3 old plays plus 1 new.
TEST_F(SchedulerLoop, NoMoreThanFourPlaysRunAndEachEndFreesOneSlot) {
  for (int i = 0; i < 6; ++i) record(fmt::format("c f{}", i));
  at(300);
  auto p = pass();
  ASSERT_EQ(p.plays.size(), 4u);
  EXPECT_TRUE(pass().plays.empty());
  saved(p.plays[0]);
  auto next = pass();
  ASSERT_EQ(next.plays.size(), 1u);
  EXPECT_EQ(journal.limits, (std::vector<std::size_t>{4, 0, 1}));
  EXPECT_EQ(loop.plays(), 4u);
}

TEST_F(SchedulerLoop, AFlushIsAnsweredInTheNextIdlePassAndForcesThePlans) {
  {
    // With nothing recorded, the flush is answered in the very first pass.
    auto [r, answer] = reply();
    loop.flush(std::move(r), &journal);
    auto p = pass();
    ASSERT_EQ(p.answered.size(), 1u);
    std::move(p.answered[0]).send({});
    EXPECT_TRUE(answer.try_take());
  }
  // A flush does not wait for the debounce: the plans start at once, and
  // the flush is answered only once both are settled.
  record("c a");
  // Both plans start in this pass without moving the clock, because a pending flush forces them
  // past the debounce.
  record("c b");
  auto [r1, a1] = reply();
  loop.flush(std::move(r1), &journal);
  auto p = pass();
  ASSERT_EQ(p.plays.size(), 2u);
  EXPECT_TRUE(p.answered.empty());
  auto [r2, a2] = reply();
  // A second flush arrives while both plays still run; it is answered in the same idle pass as the
  // first.
  loop.flush(std::move(r2), &journal);
  saved(p.plays[0]);
  EXPECT_TRUE(pass().answered.empty());
  saved(p.plays[1]);
  auto idle = pass();
  EXPECT_EQ(idle.answered.size(), 2u);
  EXPECT_EQ(loop.waiters(), 0u);
}

// A flush of some folders (a folder rename's) waits for their work only:
// work elsewhere, running or recorded meanwhile, does not hold it back.
TEST_F(SchedulerLoop, AFlushOfSomeFoldersIsAnsweredOnceTheirWorkIsDone) {
  // `d/a` and `d/sub/b` lie under the flushed folder `d`; `elsewhere` does not.
  record("c d/a");
  record("c d/sub/b");
  record("c elsewhere");
  auto [r, answer] = reply();
  loop.flush(std::move(r), &journal, {RelPath("d")});
  auto p = pass();
  ASSERT_EQ(p.plays.size(), 3u);
  EXPECT_TRUE(p.answered.empty());
  // Finds the play saving `path`; on a miss it records a failure and returns the first play so the
  // lambda still has one return type.
  auto play_of = [&](const std::string& path) {
    for (const auto& play : p.plays)
      if (auto* save = std::get_if<korvel_core::model::plan::Save>(&play.plan.v); save && save->path == RelPath(path))
        return play;
    ADD_FAILURE() << "no play of " << path;
    return p.plays[0];
  };
  saved(play_of("d/a"));
  EXPECT_TRUE(pass().answered.empty()) << "d/sub/b still runs";
  // New work outside `d` recorded while the flush waits must not hold the answer back.
  record("w elsewhere-too");
  saved(play_of("d/sub/b"));
  auto after = pass();
  EXPECT_EQ(after.answered.size(), 1u) << "only work outside the folder is left";
  EXPECT_EQ(loop.waiters(), 0u);

  // A change in the folder not yet planned counts as its work too.
  record("w d/a");
  auto [r2, a2] = reply();
  loop.flush(std::move(r2), &journal, {RelPath("d")});
  auto again = pass();
  ASSERT_EQ(again.plays.size(), 2u);  // d/a, and elsewhere-too now that the flush forced it
  EXPECT_TRUE(again.answered.empty());
}

// A failing plan is retried at 10, 20, 40, 80, 160 s and then every 300 s,
// each attempt a real replay started when the wake-up instant comes.
TEST_F(SchedulerLoop, AFailingPlanIsRetriedWithBackOffAsRealAttempts) {
  // Eight attempts give seven gaps; each failure is reported at the instant its play started,
  // since the hand clock does not move in between.
  record("c a");
  at(300);
  std::vector<long> attempts;
  auto p = pass();
  for (int n = 0; n < 8; ++n) {
    ASSERT_EQ(p.plays.size(), 1u) << "attempt " << n;
    // Whole seconds since the fixture start: 0 (0.3 s truncated), then 10, 30, 70, 150, 310, 610
    // and 910, whose differences give the expected gaps.
    attempts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count());
    failed(p.plays[0]);
    auto after = pass();
    EXPECT_TRUE(after.plays.empty());
    ASSERT_TRUE(after.wake);
    // One millisecond before the wake-up instant the plan must still be held back.
    clock->set(*after.wake - 1ms);
    EXPECT_TRUE(pass().plays.empty());  // not a moment early
    clock->set(*after.wake);
    p = pass();
  }
  std::vector<long> gaps;
  for (std::size_t i = 1; i < attempts.size(); ++i) gaps.push_back(attempts[i] - attempts[i - 1]);
  EXPECT_EQ(gaps, (std::vector<long>{10, 20, 40, 80, 160, 300, 300}));
}

// After one failure the plan waits 10 s; a flush starts it again in the very next pass.
TEST_F(SchedulerLoop, AFlushCutsTheBackOffShort) {
  record("c a");
  at(300);
  failed(pass().plays.at(0));
  EXPECT_TRUE(pass().plays.empty());
  auto [r, answer] = reply();
  loop.flush(std::move(r), &journal);
  EXPECT_EQ(pass().plays.size(), 1u);
}

// With a plan failing for good, the first report comes 120 s after the last
// progress, and later ones no more often than every 120 s, however often
// the loop passes.
TEST_F(SchedulerLoop, AStalledJournalIsReportedAtMostEvery120Seconds) {
  // Passes every 5 s from 0.3 s to 700.3 s, failing every play that starts; failures are not
  // progress, so reports come at 120, 240, 360, 480 and 600.
  record("c a");
  std::vector<long> reports;
  for (long t = 0; t <= 700; t += 5) {
    at(t * 1000 + 300);
    auto p = pass();
    for (auto& play : p.plays) failed(play);
    if (p.stall) {
      reports.push_back(t);
      EXPECT_EQ(*p.stall, "1 plans");
    }
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], 120);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(reports[i] - reports[i - 1], 120);
}

// A new file each 5 s, each one saved, keeps the journal progressing, so no pass may carry a stall
// report.
TEST_F(SchedulerLoop, SuccessKeepsTheStallReportAway) {
  for (long t = 0; t <= 400; t += 5) {
    record(fmt::format("c f{}", t));
    at(t * 1000 + 300);
    auto p = pass();
    for (auto& play : p.plays) saved(play);
    EXPECT_FALSE(p.stall) << "at " << t;
  }
}

TEST_F(SchedulerLoop, TheStatusGoesBlockedAfterAFailureAndBackWithAnyOtherOutcome) {
  record("c a");
  at(300);
  auto p = pass();
  EXPECT_EQ(published, (std::vector{UploadStatus::Busy}));
  failed(p.plays[0]);
  pass();
  // Blocked is published once, though both passes return after the failure.
  pass();  // the same status again: not published twice
  EXPECT_EQ(published, (std::vector{UploadStatus::Busy, UploadStatus::Blocked}));
  EXPECT_TRUE(loop.blocked());

  // A deferred outcome is no failure: blocked is cleared.
  auto [r, answer] = reply();
  loop.flush(std::move(r), &journal);
  auto again = pass();
  ASSERT_EQ(again.plays.size(), 1u);
  // A deferred outcome leaves the plan journaled but is not a failure, so blocked is cleared at
  // once, before any pass.
  loop.play_finished(again.plays[0].id, again.plays[0].seq, outcome::Deferred{}, &journal, clock->now());
  EXPECT_FALSE(loop.blocked());
  auto deferred = pass();
  EXPECT_EQ(published.back(), UploadStatus::Busy);  // the plan is still journaled
  // The deferred plan comes back at the wake-up instant this pass gives.
  ASSERT_TRUE(deferred.wake);
  clock->set(*deferred.wake);
  saved(pass().plays.at(0));
  pass();
  EXPECT_EQ(published, (std::vector{UploadStatus::Busy, UploadStatus::Blocked, UploadStatus::Busy, UploadStatus::Idle}));
}

TEST_F(SchedulerLoop, APlayThatEndedAbnormallyFailsItsPlan) {
  record("c a");
  at(300);
  auto p = pass();
  // An id that no play has is refused and changes nothing: the one play still counts.
  EXPECT_FALSE(loop.play_failed(p.plays[0].id + 100, &journal, clock->now()));
  EXPECT_EQ(loop.plays(), 1u);
  // A known id fails its plan as a failed outcome would: one attempt is counted and the next pass
  // publishes Blocked.
  EXPECT_TRUE(loop.play_failed(p.plays[0].id, &journal, clock->now()));
  EXPECT_EQ(state.journal.plans.begin()->second.attempts, 1u);
  pass();
  EXPECT_EQ(published.back(), UploadStatus::Blocked);
}

TEST_F(SchedulerLoop, APlayEndingAfterTheEngineWentIsDroppedUnsettled) {
  record("c a");
  at(300);
  auto p = pass();
  // A null journal means the engine is gone: the play is removed without settling, so no attempt
  // is counted and the loop does not block.
  loop.play_finished(p.plays[0].id, p.plays[0].seq, outcome::Failed{IoError::os(EIO)}, nullptr, clock->now());
  EXPECT_EQ(loop.plays(), 0u);
  EXPECT_FALSE(loop.blocked());
  EXPECT_EQ(state.journal.plans.begin()->second.attempts, 0u);
}

// Six download slots: the seventh request stays queued, and downloads alone make the status Busy.
TEST_F(SchedulerLoop, ASeventhDownloadWaitsForAFreeSlot) {
  for (int i = 0; i < 7; ++i) loop.stream(stream(fmt::format("d{}", i)));
  auto p = pass();
  ASSERT_EQ(p.downloads.size(), 6u);
  EXPECT_EQ(loop.queued(), 1u);
  EXPECT_EQ(published, (std::vector{UploadStatus::Busy}));
  EXPECT_TRUE(pass().downloads.empty());
  // Ending any one download, here the third, frees the slot that the queued `d6` takes in the next
  // pass.
  loop.download_finished(p.downloads[2].id);
  auto next = pass();
  ASSERT_EQ(next.downloads.size(), 1u);
  EXPECT_EQ(next.downloads[0].request.path, RelPath("d6"));
}

// The flush is answered in the same pass the download starts, since only journaled work delays it.
TEST_F(SchedulerLoop, RunningDownloadsKeepTheStatusBusyButDoNotDelayAFlush) {
  loop.stream(stream("d"));
  auto [r, answer] = reply();
  loop.flush(std::move(r), &journal);
  auto p = pass();
  EXPECT_EQ(p.downloads.size(), 1u);
  EXPECT_EQ(p.answered.size(), 1u);
  EXPECT_EQ(published, (std::vector{UploadStatus::Busy}));
  loop.download_finished(p.downloads[0].id);
  pass();
  EXPECT_EQ(published.back(), UploadStatus::Idle);
}

TEST_F(SchedulerLoop, TheEndClosesQueuedDownloadsAndUnansweredFlushes) {
  std::vector<download::ProgressReceiver> progress;
  // Eight requests: six start in the first pass, two stay queued.
  for (int i = 0; i < 8; ++i) loop.stream(stream(fmt::format("d{}", i), &progress));
  auto p = pass();
  record("c a");
  auto [r, answer] = reply();
  loop.flush(std::move(r), &journal);
  EXPECT_EQ(loop.queued(), 2u);
  // Ending drops the queued requests' senders and closes the unanswered flush; senders already
  // handed to a started download are kept.
  loop.end();
  EXPECT_TRUE(answer.closed());
  EXPECT_TRUE(progress[6].sender_gone());
  EXPECT_TRUE(progress[7].sender_gone());
  EXPECT_FALSE(progress[0].sender_gone());  // handed to its download task
  EXPECT_EQ(loop.queued(), 0u);
}

}  // namespace
