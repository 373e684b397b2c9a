// The sync step: debounce, holds, compaction into plans, schedule.

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/state/state.hpp"
#include "korvel_core/config.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/model/coalesce.hpp"

namespace korvel_core::engine::state {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::state";

using namespace std::chrono_literals;
constexpr auto quiet_period = 250ms;
constexpr auto soft_limit = 2s;
constexpr auto removal_limit = 30s;
constexpr auto writer_hold = 5s;
constexpr auto emptied_hold = 2s;

using plans::related;

}  // namespace

StepResult State::step(std::size_t limit, bool forced, const config::Ignore& ignore,
                       const EmptyCopyTest& empty_copy) {
  Instant now = clock_->now();
  StepResult result;
  const auto& pending = journal.pending;
  if (!pending.empty()) {
    Instant quiet = pending.back().first + quiet_period;
    auto first_kept = std::find_if(pending.begin(), pending.end(), [](const auto& e) {
      return !std::holds_alternative<model::op::Remove>(e.second.v);
    });
    // A burst of removals alone may gather much longer before it is folded.
    Instant soft =
        first_kept != pending.end() ? first_kept->first + soft_limit : pending.front().first + removal_limit;
    Instant deadline = std::min(quiet, soft);
    if (!forced && now < deadline) {
      result.wake.note(deadline);
    } else {
      auto released = drain(now, forced, result.wake, empty_copy);
      if (!released.empty()) compact(std::move(released), ignore);
    }
  }
  result.start = schedule(limit, result.wake);
  result.idle = journal.plans.empty() && journal.pending.empty();
  return result;
}

std::vector<Operation> State::drain(Instant now, bool forced, Wake& wake, const EmptyCopyTest& empty_copy,
                                   const std::map<RelPath, bool>* unblocked) {
  std::vector<Plan> running;
  for (Seq seq : journal.running)
    if (auto it = journal.plans.find(seq); it != journal.plans.end()) running.push_back(it->second.plan);

  auto taken = journal.pending.take();
  pending_rewritten_ = true;
  // What holds each path's operations so far; a mass overwrite can hold
  // thousands at once, so it is looked up by path, not scanned.
  std::map<RelPath, Release> held;
  // A file open for writing is held until its writes pause: its newest
  // write holds every operation on it, so neither its creation nor an
  // earlier write goes up while later writes keep coming.
  std::map<RelPath, Instant> last_write;
  if (!forced && !journal.writers.empty())
    for (const auto& [t, op] : taken) {
      if (std::holds_alternative<model::op::Move>(op.v) || std::holds_alternative<model::op::Remove>(op.v))
        continue;
      const RelPath& p = *op_paths(op).front();
      if (!journal.writers.contains(p)) continue;
      auto [it, added] = last_write.emplace(p, t);
      if (!added) it->second = std::max(it->second, t);
    }
  std::vector<Operation> released;
  for (auto& [t, op] : taken) {
    Release r = Release::free();
    bool through = false;
    if (unblocked)
      for (const RelPath* p : op_paths(op)) plans::for_each_related(*unblocked, *p, [&](bool) { through = true; });
    for (const RelPath* p : op_paths(op)) {
      for (const Plan& plan : running) {
        if (!through && plan.touches(*p)) {
          r = r.combine(Release::blocked());
          break;
        }
      }
      // Whatever holds an earlier operation on this path, or above or below
      // it, holds this one too, so one path's operations keep their order.
      plans::for_each_related(held, *p, [&](const Release& rq) { r = r.combine(rq); });
      if (forced) continue;
      if (journal.writers.contains(*p)) {
        auto last = last_write.find(*p);
        const Instant from = last == last_write.end() ? t : std::max(t, last->second);
        if (now < from + writer_hold) r = r.combine(Release::hold(from + writer_hold));
      }
      if (auto seen = ledger.observations.find(*p); seen != ledger.observations.end() &&
                                                    seen->second.size != 0 && now < t + emptied_hold &&
                                                    empty_copy && empty_copy(*p))
        r = r.combine(Release::hold(t + emptied_hold));
    }
    if (r.kind() == Release::Kind::Free) {
      released.push_back(std::move(op));
      continue;
    }
    wake.note(r);
    for (const RelPath* p : op_paths(op)) {
      auto [it, added] = held.emplace(*p, r);
      if (!added) it->second = it->second.combine(r);
    }
    journal.pending.push_back(t, std::move(op));
  }
  return released;
}

void State::compact(std::vector<Operation> released, const config::Ignore& ignore) {
  Numbered folded = fold(released);
  std::vector<Plan> old;
  old.reserve(folded.size());
  for (const auto& [seq, plan] : folded) old.push_back(plan);
  std::vector<Plan> coalesced = model::coalesce(old, released, ledger.observations);
  keep_removals_of_sent(released, coalesced);

  std::vector<Plan> plans;
  std::set<RelPath> ignored;
  for (auto& plan : coalesced) {
    auto* save = std::get_if<model::plan::Save>(&plan.v);
    if (save && ignore.matches(save->path)) {
      ignored.insert(save->path);
      continue;
    }
    plans.push_back(std::move(plan));
  }
  if (log::enabled(log::Level::Info, log_target))
    KLOG_INFO("journal [{}] -> [{}]", model::render(released), model::render(plans));

  // A path that an operation still held names keeps its marker: that
  // operation has not been folded, and after a crash the marker is what
  // brings its write back.
  std::set<RelPath> still_pending;
  for (const auto& [t, op] : journal.pending)
    for (const RelPath* p : op_paths(op)) still_pending.insert(*p);
  std::vector<RelPath> cleared;
  for (const auto& op : released)
    for (const RelPath* p : op_paths(op))
      if (!ignored.contains(*p) && !still_pending.contains(*p)) cleared.push_back(*p);
  std::vector<Seq> retired;
  retired.reserve(folded.size());
  for (const auto& [seq, plan] : folded) retired.push_back(seq);

  Numbered numbered = ledger.journal_swap(cleared, retired, std::move(plans), released);
  for (const auto& p : cleared) journal.written.erase(p);
  for (const auto& op : released)
    for (const RelPath* p : op_paths(op)) dirty_.insert(*p);
  journal.admit(std::move(numbered), clock_->now());
  refresh();
}

void State::keep_removals_of_sent(const std::vector<Operation>& released, std::vector<Plan>& plans) {
  // A new file's upload running now may reach the server whatever comes.
  std::set<RelPath> running_new;
  for (Seq seq : journal.running)
    if (auto* save = std::get_if<model::plan::Save>(&journal.plans.at(seq).plan.v); save && !save->known)
      running_new.insert(save->path);
  if (maybe_sent_.empty() && running_new.empty()) return;
  std::set<RelPath> left;
  for (const auto& op : released) {
    if (auto* r = std::get_if<model::op::Remove>(&op.v)) left.insert(r->path);
    if (auto* m = std::get_if<model::op::Move>(&op.v)) left.insert(m->from);
  }
  for (const auto& path : left) {
    if ((!maybe_sent_.contains(path) && !running_new.contains(path)) || ledger.observations.contains(path)) continue;
    const bool planned = std::any_of(plans.begin(), plans.end(), [&](const Plan& plan) { return plan.touches(path); });
    if (planned) continue;
    // With no version known, the replay removes whatever the name holds.
    plans.emplace_back(model::plan::Remove{path, false});
    maybe_sent_.erase(path);
  }
}

Numbered State::fold(const std::vector<Operation>& released) {
  // Each round pulls the smallest seq that the released operations touch or
  // that overlaps a plan already pulled, as a rescan from the start would.
  std::set<Seq> candidates;
  auto consider = [&](const RelPath& p) {
    journal.plans.each_related(p, [&](Seq seq) {
      if (journal.running.contains(seq)) return;
      auto* r = std::get_if<model::plan::Remove>(&journal.plans.at(seq).plan.v);
      if (r && r->dir) return;  // folder removals are never folded
      candidates.insert(seq);
    });
  };
  for (const auto& op : released)
    for (const RelPath* p : op_paths(op)) consider(*p);
  Numbered pulled;
  while (!candidates.empty()) {
    Seq seq = *candidates.begin();
    candidates.erase(candidates.begin());
    auto entry = journal.plans.take(seq);
    if (!entry) continue;
    for (const RelPath* p : entry->plan.paths()) consider(*p);
    pulled.emplace_back(seq, std::move(entry->plan));
  }
  return pulled;
}

Numbered State::schedule(std::size_t limit, Wake& wake) {
  Instant now = clock_->now();
  Numbered chosen;
  // Plans are taken in seq order until the limit is reached; from there on
  // only the earliest due instant among the plans left matters, for the wake.
  std::optional<Seq> unscanned;
  for (const auto& [seq, entry] : journal.plans) {
    if (chosen.size() >= limit) {
      unscanned = seq;
      break;
    }
    if (journal.running.contains(seq)) continue;
    if (journal.plans.overlaps_earlier(seq, entry.plan)) continue;  // the earlier plan settles first
    if (entry.due > now) {
      wake.note(entry.due);
      continue;
    }
    chosen.emplace_back(seq, entry.plan);
  }
  if (unscanned) {
    const auto& by_due = journal.plans.by_due();
    for (auto it = by_due.upper_bound({now, std::numeric_limits<Seq>::max()}); it != by_due.end(); ++it) {
      auto [due, seq] = *it;
      if (seq < *unscanned || journal.running.contains(seq)) continue;
      if (journal.plans.overlaps_earlier(seq, journal.plans.at(seq).plan)) continue;
      wake.note(due);
      break;
    }
  }
  for (const auto& [seq, plan] : chosen) journal.running.insert(seq);
  return chosen;
}

}  // namespace korvel_core::engine::state
