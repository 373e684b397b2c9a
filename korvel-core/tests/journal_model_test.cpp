// Random runs of the sync state against plain reference versions of the
// step's fold and schedule, of the local-only derivation and of the fates:
// the indexed and incremental forms must agree with them at every point.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/state/state.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/model/coalesce.hpp"
#include "support/journal.hpp"

using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;
using korvel_core::path::RelPath;
using ledger::Seq;
using model::Operation;
using model::Plan;
using state::Numbered;

namespace {

const char* const names[] = {"a", "a/x", "a/y", "a/x/q", "a.b", "b", "b/z", "ab", "c"};
const char* const folders[] = {"a", "a/x", "b"};

// True as soon as any path of p is related to any path of q by plans::related, so a plan with no
// paths overlaps nothing; the cost is the product of the two path counts.
bool overlap(const Plan& p, const Plan& q) {
  for (const RelPath* x : p.paths())
    for (const RelPath* y : q.paths())
      if (plans::related(*x, *y)) return true;
  return false;
}

// The schedule as a scan over every earlier plan.
std::pair<std::vector<Seq>, std::optional<clock::Instant>> reference_schedule(const state::State& s,
                                                                              std::size_t limit) {
  // Walks plans in seq order, skipping running ones, and picks those no earlier plan overlaps and
  // whose due time has come, up to limit; a plan still blocked is skipped before its due time can
  // reach the wake.
  std::vector<Seq> chosen;
  state::Wake wake;
  for (auto it = s.journal.plans.begin(); it != s.journal.plans.end(); ++it) {
    const auto& [seq, entry] = *it;
    if (s.journal.running.contains(seq)) continue;
    bool waits = false;
    // The earlier plans include running ones, so a running plan holds back every later plan that
    // overlaps it.
    for (auto e = s.journal.plans.begin(); e != it; ++e) waits = waits || overlap(e->second.plan, entry.plan);
    if (waits) continue;
    // Strictly later only: a plan due exactly now is ready, and a plan not yet due offers its time
    // to the wake instead of a start.
    if (entry.due > s.now()) {
      wake.note(entry.due);
      continue;
    }
    // Reaching the limit does not end the scan, so with limit 0 nothing is chosen but later plans
    // still set the wake.
    if (chosen.size() < limit) chosen.push_back(seq);
  }
  return {chosen, wake.at};
}

// The fold as a rescan from the smallest seq after every pull.
Numbered reference_fold(std::map<Seq, Plan>& plans, const std::set<Seq>& running,
                        const std::vector<Operation>& released) {
  // Pulls one plan per pass, the lowest seq that is not running, not a folder removal, and touched
  // by a released operation or overlapping a plan already pulled; restarting from the smallest seq
  // lets a newly pulled plan draw in lower ones passed over earlier.
  Numbered pulled;
  for (bool again = true; again;) {
    again = false;
    for (auto it = plans.begin(); it != plans.end(); ++it) {
      const Plan& plan = it->second;
      if (running.contains(it->first)) continue;
      // Folder removals (dir set) are never pulled and stay in plans.
      if (auto* r = std::get_if<model::plan::Remove>(&plan.v); r && r->dir) continue;
      bool pull = false;
      for (const auto& op : released)
        for (const RelPath* p : state::op_paths(op)) pull = pull || plan.touches(*p);
      for (const auto& [seq, other] : pulled) pull = pull || overlap(plan, other);
      if (!pull) continue;
      pulled.emplace_back(it->first, plan);
      // Erasing invalidates the iterator, hence the break and a fresh pass; the loop ends because
      // each pass removes one plan. The caller keeps what is left in plans.
      plans.erase(it);
      again = true;
      break;
    }
  }
  return pulled;
}

// Every path's fate, alone and by folder, as the whole view gives it.
void expect_fates_of_view(const state::State& s, int action) {
  const state::Fates all = s.view().first;
  std::map<RelPath, state::Fates> by_folder;
  for (const auto& [path, fate] : all)
    if (!path.is_root()) by_folder[path.parent_or_root()].emplace(path, fate);
  for (const char* n : names) {
    auto it = all.find(RelPath(n));
    EXPECT_EQ(s.fate(RelPath(n)), it == all.end() ? std::nullopt : std::optional(it->second)) << action << " " << n;
  }
  // "" names the root; by_folder[] gives an empty map for a folder with no fates, so fates_in must
  // then be empty too.
  for (const char* dir : {"", "a", "a/x", "b"}) EXPECT_EQ(s.fates_in(RelPath(dir)), by_folder[RelPath(dir)]) << action << " '" << dir << "'";
}

class JournalModel : public korvel_test::JournalTest {};

}  // namespace

TEST_F(JournalModel, IndexedStepAndIncrementalRefreshAgreeWithTheReferences) {
  log::Capture quiet;  // failed replays log at error level
  ignore.names.clear();
  // Each seed fixes the generator, so the seed SCOPED_TRACE prints replays the same 150 actions.
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](auto& list) {
      return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)];
    };
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    // Removed so every seed starts from a fresh database.
    std::filesystem::remove(db);
    State s = open();
    for (const char* n : {"a/x", "b", "b/z", "c"}) s.ledger.observe(RelPath(n), {1, 1});
    long now = 0;
    // The writers open per name, as the mount's handles hold their numbers.
    std::map<std::string, std::vector<std::uint64_t>> writers;
    // Time moves 0 to 3000 per action; then 0–39 records an operation, 40–44 opens a writer, 45–49
    // closes one, 50–52 plans a folder removal, 53–77 steps, and 78–99 settles a running plan, if
    // any.
    for (int action = 0; action < 150; ++action) {
      now += std::uniform_int_distribution<int>(0, 3000)(rng);
      at(now);
      int what = std::uniform_int_distribution<int>(0, 99)(rng);
      if (what < 40) {
        const char* verbs[] = {"c", "w", "w", "mv", "rm"};
        std::string verb = pick(verbs);
        std::string line = verb + " " + pick(names) + (verb == "mv" ? std::string(" ") + pick(names) : "");
        s.record(korvel_test::parse_op(line));
      } else if (what < 45) {
        const std::string name = pick(names);
        writers[name].push_back(s.write_opened(RelPath(name)));
      } else if (what < 50) {
        // A name none holds open closes a number never given.
        auto& held = writers[pick(names)];
        s.write_closed(held.empty() ? 0 : held.back());
        if (!held.empty()) held.pop_back();
      } else if (what < 53) {
        s.plan_delete_dir(RelPath(pick(folders)));
      } else if (what < 78) {
        std::size_t limit = std::uniform_int_distribution<std::size_t>(0, 4)(rng);
        bool forced = chance(50);
        // With nothing pending the step only schedules, so the started seqs and the wake must
        // match the scan; limit ranges 0 to 4.
        if (s.journal.pending.empty()) {
          auto [want, wake] = reference_schedule(s, limit);
          auto got = step(s, limit, forced);
          std::vector<Seq> seqs;
          for (const auto& [seq, plan] : got.start) seqs.push_back(seq);
          ASSERT_EQ(seqs, want) << action;
          ASSERT_EQ(got.wake.at, wake) << action;
        } else if (forced && s.journal.running.empty()) {
          // Everything pending is released: fold and coalesce by hand.
          std::map<Seq, Plan> plans;
          // Expected journal: the plans left after the fold in seq order, then what coalescing
          // made of the pulled plans and the released operations.
          for (const auto& [seq, entry] : s.journal.plans) plans.emplace(seq, entry.plan);
          std::vector<Operation> released;
          for (const auto& [t, op] : s.journal.pending) released.push_back(op);
          Numbered folded = reference_fold(plans, s.journal.running, released);
          std::vector<Plan> old;
          for (const auto& [seq, plan] : folded) old.push_back(plan);
          std::vector<Plan> expected;
          for (const auto& [seq, plan] : plans) expected.push_back(plan);
          auto coalesced = model::coalesce(old, released, s.ledger.observations);
          // A removal or a move away from a new file the server may hold
          // keeps a removal there.
          std::set<RelPath> left;
          for (const auto& op : released) {
            if (auto* r = std::get_if<model::op::Remove>(&op.v)) left.insert(r->path);
            if (auto* m = std::get_if<model::op::Move>(&op.v)) left.insert(m->from);
          }
          for (const auto& p : left) {
            bool planned = false;
            for (const auto& plan : coalesced) planned = planned || plan.touches(p);
            // Added only when no coalesced plan already touches the path.
            if (s.maybe_sent().contains(p) && !s.ledger.observations.contains(p) && !planned)
              coalesced.emplace_back(model::plan::Remove{p, false});
          }
          for (auto& plan : coalesced) expected.push_back(plan);
          // Limit 0 starts nothing, so the journal text shows only the fold and coalescing.
          step(s, 0, true);
          ASSERT_EQ(korvel_test::plans_text(s), model::render(expected)) << action;
        } else {
          // Any other step is checked only by the checks after the action.
          step(s, limit, forced);
        }
      } else if (!s.journal.running.empty()) {
        auto it = s.journal.running.begin();
        // A running seq picked uniformly by advancing through the ordered set.
        std::advance(it, std::uniform_int_distribution<std::size_t>(0, s.journal.running.size() - 1)(rng));
        Seq seq = *it;
        const Plan plan = s.journal.plans.at(seq).plan;
        // A failure or a deferral fits any plan; the other outcomes are added only for plans of
        // the matching kind.
        std::vector<play::Outcome> outcomes = {play::outcome::Failed{IoError::with_text(EIO, "x")},
                                               play::outcome::Deferred{}};
        if (std::holds_alternative<model::plan::Save>(plan.v))
          outcomes.push_back(play::outcome::Saved{model::Observation{2, 2}, std::nullopt, chance(30)});
        if (std::holds_alternative<model::plan::Move>(plan.v)) {
          outcomes.push_back(play::outcome::Moved{model::Observation{2, 2}});
          outcomes.push_back(play::outcome::MoveLost{std::nullopt, RelPath(pick(names)), false});
        }
        if (std::holds_alternative<model::plan::Remove>(plan.v)) outcomes.push_back(play::outcome::Removed{});
        s.settle(seq, pick(outcomes));
      }
      // Whatever happened since the last one, a refresh must give what the
      // full view gives.
      if (chance(50)) {
        s.refresh();
        // The local-only set kept up incrementally must equal the one the full view derives.
        ASSERT_EQ(s.ledger.local_only, s.view().second) << action;
      }
      // A running seq must never lose its plan entry.
      for (Seq seq : s.journal.running) ASSERT_TRUE(s.journal.plans.contains(seq));
      expect_fates_of_view(s, action);
      // Stops at the first failing action, so one fault does not flood the log with every later
      // action.
      if (HasFailure()) return;
    }
  }
}
