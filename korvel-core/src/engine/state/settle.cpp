// Settling the outcome of a replayed plan, with the retry back-off.

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "engine/state/state.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"

namespace korvel_core::engine::play {

// Decides whether a replay error is permanent, so that `settle` drops the plan instead of retrying
// it. A local ENAMETOOLONG is permanent. Otherwise only an Api remote error whose status is one of
// the listed codes counts. No remote error, another error variant, or an Api error without a
// status all return false and go to back-off.
bool lasting(const IoError& error) {
  if (error.code() == ENAMETOOLONG) return true;
  const remote::error::Error* remote = error.remote();
  if (!remote) return false;
  const auto* api = std::get_if<remote::error::Api>(&remote->v);
  if (!api || !api->status) return false;
  switch (*api->status) {
    case 400:
    case 409:
    case 413:
    case 414:
    case 422: return true;
    default: return false;
  }
}

}  // namespace korvel_core::engine::play

namespace korvel_core::engine::state {
namespace {

// Passed to log::enabled before the move-conflict warning, so the Operation is built only when
// warnings for this target are on.
constexpr std::string_view log_target = "korvel_core::engine::state";

using namespace std::chrono_literals;

// How long a save waits for the writers of its file at most.
constexpr auto writers_wait = 60s;

// 10 s after the first failure, doubling up to 300 s.
std::chrono::seconds backoff(std::uint32_t attempts) {
  // attempts is at least 1 from `settle`. Worked values: 1→10 s, 2→20 s, 3→40 s, 4→80 s, 5→160 s.
  // From 6 on the shift stays at 5, giving 320 s, which the cap cuts to 300 s. Capping the shift
  // at 5 keeps the doubling bounded however many attempts pile up.
  std::uint32_t doublings = std::min<std::uint32_t>(attempts - 1, 5);
  return std::min(std::chrono::seconds(10 << doublings), std::chrono::seconds(300));
}

}  // namespace

// Returns true only when a failed plan is rescheduled for retry; every other outcome, and an
// unknown seq, returns false. The running and awaiting-close marks are cleared before the lookup,
// so a seq missing from plans still leaves those sets.
bool State::settle(Seq seq, play::Outcome outcome) {
  journal.running.erase(seq);
  journal.awaiting_close.erase(seq);
  auto found = journal.plans.find(seq);
  if (found == journal.plans.end()) return false;
  // Copied because `retire` takes the entry out of journal.plans, while the branches still read
  // the plan afterwards.
  const Plan plan = found->second.plan;

  auto write_observation = [&](const RelPath& path, const model::Observation& seen,
                               std::optional<std::chrono::system_clock::time_point> shown = std::nullopt) {
    ledger.observe(path, seen, shown);
  };
  auto write_signature = [&](const RelPath& path, const play::Signature& sig) { ledger.sign_set(path, sig); };

  // Every branch retires the seq except Deferred and a retryable Failed; those two keep the plan
  // and give it a new due time.
  return std::visit(overloaded{
                        [&](play::outcome::Saved& o) {
                          if (auto* save = std::get_if<model::plan::Save>(&plan.v)) {
                            // The confirmed server state replaces the uncertainty of a cut upload,
                            // so the path leaves maybe_sent_.
                            if (o.seen) {
                              write_observation(save->path, *o.seen, o.shown);
                              maybe_sent_.erase(save->path);
                            }
                            if (o.signature) write_signature(save->path, *o.signature);
                            // The file changed while it uploaded: `upload_outdated` puts a Write
                            // back at the front of the pending queue, where the content now lives.
                            if (o.changed) upload_outdated(save->path, o.gone);
                          }
                          retire(seq);
                          return false;
                        },
                        [&](play::outcome::Diverted& o) {
                          // The original path gets the server's observation. The diverted copy
                          // gets its own observation and signature under o.copy.
                          if (auto* save = std::get_if<model::plan::Save>(&plan.v); save && o.remote_seen)
                            write_observation(save->path, *o.remote_seen);
                          if (o.copy_seen) write_observation(o.copy, *o.copy_seen);
                          if (o.signature) write_signature(o.copy, *o.signature);
                          retire(seq);
                          return false;
                        },
                        [&](play::outcome::Moved& o) {
                          if (auto* move = std::get_if<model::plan::Move>(&plan.v)) {
                            ledger.remap_file(move->from, move->to, o.seen);
                            KLOG_INFO("moved {} -> {}", move->from, move->to);
                          }
                          retire(seq);
                          return false;
                        },
                        [&](play::outcome::MoveLost& o) {
                          if (auto* move = std::get_if<model::plan::Move>(&plan.v)) {
                            // With nothing seen at the source, its observation and signature rows
                            // are deleted. The observations row is deleted only when memory held
                            // an entry.
                            if (o.seen) {
                              write_observation(move->from, *o.seen);
                            } else {
                              if (ledger.observations.erase(move->from))
                                ledger.exec("DELETE FROM observations WHERE path = ?1", move->from);
                              ledger.exec("DELETE FROM signatures WHERE path = ?1", move->from);
                            }
                            if (o.conflict && log::enabled(log::Level::Warn, log_target))
                              KLOG_WARN("conflict on {}", Operation(model::op::Move{move->from, move->to}));
                          }
                          // Follow-ups go through `record`, so they are journaled like user
                          // operations and replayed later.
                          if (o.rewrite) record(model::op::Write{*o.rewrite});
                          if (auto* move = std::get_if<model::plan::Move>(&plan.v); move && o.drop_source)
                            record(model::op::Remove{move->from});
                          retire(seq);
                          return false;
                        },
                        [&](play::outcome::Spared& o) {
                          if (auto* remove = std::get_if<model::plan::Remove>(&plan.v)) {
                            // The removal was not done; the server's version stays observed at the
                            // path.
                            write_observation(remove->path, o.seen);
                            KLOG_WARN("conflict on rm {}: changed on the server, its version stays", remove->path);
                          }
                          retire(seq);
                          return false;
                        },
                        [&](play::outcome::Removed& o) {
                          if (auto* remove = std::get_if<model::plan::Remove>(&plan.v)) {
                            // What a folder kept is learnt again from its next listing.
                            ledger.forget(remove->path, journal.written);
                            if (o.kept)
                              KLOG_WARN("conflict on rmdir {}/: it kept what changed on the server", remove->path);
                            else
                              KLOG_INFO("removed {}{}", remove->path, remove->dir ? "/" : "");
                          }
                          retire(seq);
                          return false;
                        },
                        [&](play::outcome::Deferred& o) {
                          const auto* save = std::get_if<model::plan::Save>(&plan.v);
                          // Deferred keeps the attempt count. Without writers the plan is retried
                          // after 1 s. While the file still has writers, it waits in
                          // awaiting_close, which was cleared above and is set again here. Once
                          // the writers are gone it is due at once.
                          if (!o.writers) {
                            journal.plans.set_due(seq, clock_->now() + 1s);
                          } else if (save && journal.writers.contains(save->path)) {
                            // The last writer's close makes it due; the long wait only
                            // bounds a close that never comes.
                            journal.awaiting_close.insert(seq);
                            journal.plans.set_due(seq, clock_->now() + writers_wait);
                          } else {
                            // Closed already: its bytes are final for now.
                            journal.plans.set_due(seq, clock_->now());
                          }
                          return false;
                        },
                        [&](play::outcome::Failed& o) {
                          // The server may have stored what went up before the failure.
                          if (auto* save = std::get_if<model::plan::Save>(&plan.v); save && !save->known)
                            maybe_sent_.insert(save->path);
                          // A permanent failure is dropped. For a save, the path's marker is
                          // restored and the path is dirtied, so the next `refresh` keeps it
                          // local-only.
                          if (play::lasting(o.error)) {
                            // Retried, it would fail for ever and hold back every later change to
                            // its paths. The local copy stays the user's: a save's content keeps
                            // its marker, so it is neither pruned nor hidden, and it is tried once
                            // more at the next start.
                            KLOG_ERROR("replay {} can never succeed, dropped: {}", plan, o.error);
                            if (auto* save = std::get_if<model::plan::Save>(&plan.v)) {
                              if (journal.written.insert(save->path).second) ledger.keep_written(save->path);
                              dirty_.insert(save->path);
                            }
                            retire(seq);
                            return false;
                          }
                          // The first failure logs an error and later ones log warnings. For
                          // example, a third failure sets attempts to 3 and makes the plan due 40
                          // s from now.
                          std::uint32_t n = found->second.attempts + 1;
                          journal.plans.set_attempts(seq, n);
                          if (n == 1)
                            KLOG_ERROR("replay {}: {}", plan, o.error);
                          else
                            KLOG_WARN("replay {} (attempt {}): {}", plan, n, o.error);
                          journal.plans.set_due(seq, clock_->now() + backoff(n));
                          return true;
                        },
                    },
                    outcome.v);
}

// Removes the plan from memory and its journal row from the ledger, then refreshes so that
// local-only answers see the plan gone.
void State::retire(Seq seq) {
  journal.plans.take(seq);
  ledger.journal_retire(seq);
  refresh();
}

}  // namespace korvel_core::engine::state
