#pragma once
// The scheduler's decisions without any I/O: events go in (messages, task
// endings), and each pass says what to start, whom to answer, what to log,
// which status to publish and when to step again. The asynchronous shell
// (`scheduler::run`) spawns the tasks and waits; tests drive this directly
// on a hand-driven clock.
//
// A pass, in order: start queued downloads while fewer than 6 run; step the
// journal with the free play slots (at most 4 plays) and the flush's force;
// start a play per plan released; answer the flush waiters when the journal
// is idle and no play runs, or else watch for a stall; decide the status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/play/play.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/async/clock.hpp"
#include "korvel_core/engine/scheduler.hpp"

namespace korvel_core::engine::scheduler::loop {

using async::clock::Instant;
using ledger::Seq;
using model::Plan;

inline constexpr std::size_t max_plays = 4;
inline constexpr std::size_t max_downloads = 6;
// A journal that has not moved on for this long is reported, and then at
// most once per this long.
inline constexpr std::chrono::seconds stall_after{120};

// What the loop asks of the engine; each call takes the state lock once.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual state::StepResult step(std::size_t limit, bool forced) = 0;
  virtual void rush() = 0;
  virtual bool settle(Seq seq, play::Outcome outcome) = 0;
  virtual std::size_t pending() = 0;
  virtual std::string stall_report() = 0;
  // Some plan or pending operation names a path in one of the folders.
  virtual bool busy_within(const std::vector<RelPath>& folders) = 0;
};

using TaskId = std::uint64_t;

struct StartPlay {
  TaskId id;
  Seq seq;
  Plan plan;
};

struct StartDownload {
  TaskId id;
  Stream request;
};

// What one pass decided, for the shell to carry out.
struct Pass {
  std::vector<StartDownload> downloads;
  std::vector<StartPlay> plays;
  std::vector<Reply> answered;          // flush waiters to answer now
  std::optional<std::string> stall;     // to log as "sync stalled: {}"
  std::optional<UploadStatus> publish;  // the status, when it changed
  std::optional<Instant> wake;          // step again at this instant
};

class Loop {
 public:
  explicit Loop(Instant start) : last_progress_(start), last_report_(start) {}

  Pass pass(Journal& journal, Instant now);

  // A flush: every plan due now, the next step forced, the reply queued.
  // `journal` is null when the engine is gone. With `within`, the reply
  // goes as soon as the journal holds no work in those folders.
  void flush(Reply reply, Journal* journal, std::vector<RelPath> within = {});
  void stream(Stream request) { queue_.push_back(std::move(request)); }
  // A play task returned its plan's outcome.
  void play_finished(TaskId id, Seq seq, play::Outcome outcome, Journal* journal, Instant now);
  // A play task ended abnormally: its plan failed with "replay panicked".
  // False, and nothing done, when no running play has the id.
  bool play_failed(TaskId id, Journal* journal, Instant now);
  // A download task ended, normally or not.
  void download_finished(TaskId id) { downloads_.erase(id); }

  std::size_t plays() const { return plays_.size(); }
  std::size_t downloads() const { return downloads_.size(); }
  std::size_t queued() const { return queue_.size(); }
  std::size_t waiters() const { return waiters_.size(); }
  bool blocked() const { return blocked_; }

  // The end of the task: releases the queued requests (closing their
  // progress), then the flush waiters (unanswered), then the play ids.
  void end();

 private:
  void settled(Seq seq, play::Outcome outcome, Journal* journal, Instant now);

  TaskId next_id_ = 1;
  std::deque<Stream> queue_;
  std::map<TaskId, Seq> plays_;  // running play tasks and their plans
  std::set<TaskId> downloads_;   // running download tasks
  Instant last_progress_;
  Instant last_report_;
  struct Waiter {
    Reply reply;
    std::vector<RelPath> within;
  };
  std::vector<Waiter> waiters_;
  bool blocked_ = false;
  bool forced_ = false;
  UploadStatus held_ = UploadStatus::Idle;  // the status last published
};

}  // namespace korvel_core::engine::scheduler::loop
