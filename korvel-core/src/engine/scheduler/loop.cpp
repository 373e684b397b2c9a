// The scheduler's pass and event handling, free of I/O.

#include "engine/scheduler/loop.hpp"

#include <cerrno>

namespace korvel_core::engine::scheduler::loop {

Pass Loop::pass(Journal& journal, Instant now) {
  Pass out;
  while (downloads_.size() < max_downloads && !queue_.empty()) {
    TaskId id = next_id_++;
    downloads_.insert(id);
    out.downloads.push_back(StartDownload{id, std::move(queue_.front())});
    queue_.pop_front();
  }

  bool forced = std::exchange(forced_, false);
  // Plays that ended but were not collected yet still hold their slots.
  std::size_t free = plays_.size() < max_plays ? max_plays - plays_.size() : 0;
  auto step = journal.step(free, forced);
  for (auto& [seq, plan] : step.start) {
    TaskId id = next_id_++;
    plays_.emplace(id, seq);
    out.plays.push_back(StartPlay{id, seq, std::move(plan)});
  }
  out.wake = step.wake.at;

  UploadStatus candidate;
  if (step.idle && plays_.empty()) {
    for (auto& w : std::exchange(waiters_, {})) out.answered.push_back(std::move(w.reply));
    last_progress_ = now;
    candidate = UploadStatus::Idle;
  } else {
    // A flush of some folders only does not wait for the rest of the
    // journal, which writers elsewhere may keep busy for as long as they run.
    std::erase_if(waiters_, [&](Waiter& w) {
      if (w.within.empty() || journal.busy_within(w.within)) return false;
      out.answered.push_back(std::move(w.reply));
      return true;
    });
    candidate = UploadStatus::Busy;
    if (journal.pending() == 0) {
      last_progress_ = now;
    } else if (now - last_progress_ >= stall_after && now - last_report_ >= stall_after) {
      last_report_ = now;
      out.stall = journal.stall_report();
    }
  }

  UploadStatus status = !plays_.empty() || !downloads_.empty() ? UploadStatus::Busy
                        : blocked_                              ? UploadStatus::Blocked
                                                                : candidate;
  if (status != held_) {
    held_ = status;
    out.publish = status;
  }
  return out;
}

void Loop::flush(Reply reply, Journal* journal, std::vector<RelPath> within) {
  if (journal) journal->rush();
  forced_ = true;
  waiters_.push_back(Waiter{std::move(reply), std::move(within)});
}

void Loop::play_finished(TaskId id, Seq seq, play::Outcome outcome, Journal* journal, Instant now) {
  plays_.erase(id);
  settled(seq, std::move(outcome), journal, now);
}

bool Loop::play_failed(TaskId id, Journal* journal, Instant now) {
  auto it = plays_.find(id);
  if (it == plays_.end()) return false;
  Seq seq = it->second;
  plays_.erase(it);
  settled(seq, play::outcome::Failed{IoError::with_text(EIO, "replay panicked")}, journal, now);
  return true;
}

void Loop::settled(Seq seq, play::Outcome outcome, Journal* journal, Instant now) {
  bool moved_on = !std::holds_alternative<play::outcome::Deferred>(outcome.v) &&
                  !std::holds_alternative<play::outcome::Failed>(outcome.v);
  if (moved_on) last_progress_ = now;
  // With the engine gone the outcome is dropped unsettled.
  if (journal) blocked_ = journal->settle(seq, std::move(outcome));
}

void Loop::end() {
  queue_.clear();
  waiters_.clear();
  plays_.clear();
  downloads_.clear();
}

}  // namespace korvel_core::engine::scheduler::loop
