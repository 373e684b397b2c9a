/*
 * Keeps the plan map and its indexes by path, by due instant and by Save count in step. `put` and
 * `take` route through `index` and `unindex`, and each Save added or removed marks its path in
 * `changed_saves_` until `take_changed_saves` drains it.
 */
#include "engine/state/plans.hpp"

namespace korvel_core::engine::plans {

bool related(const RelPath& a, const RelPath& b) {
  return a == b || a.is_descendant_of(b) || b.is_descendant_of(a);
}

void Plans::index(Seq seq, const Entry& entry) {
  for (const RelPath* p : entry.plan.paths()) by_path_[*p].insert(seq);
  by_due_.emplace(entry.due, seq);
  if (auto* s = std::get_if<model::plan::Save>(&entry.plan.v)) {
    ++saves_[s->path];
    changed_saves_.insert(s->path);
  }
}

void Plans::unindex(Seq seq, const Entry& entry) {
  for (const RelPath* p : entry.plan.paths()) {
    auto it = by_path_.find(*p);
    if (it == by_path_.end()) continue;
    it->second.erase(seq);
    // Empty sets are erased, so `names` stays exact and every set in `by_path_` has a first seq.
    if (it->second.empty()) by_path_.erase(it);
  }
  by_due_.erase({entry.due, seq});
  if (auto* s = std::get_if<model::plan::Save>(&entry.plan.v)) {
    // The count drops the path at zero, so `saves` turns false only when its last Save plan goes.
    if (auto it = saves_.find(s->path); it != saves_.end() && --it->second == 0) saves_.erase(it);
    changed_saves_.insert(s->path);
  }
}

void Plans::put(Seq seq, Entry entry) {
  if (auto it = map_.find(seq); it != map_.end()) {
    // The old entry is unindexed first, or its paths and due pair would linger under this seq.
    unindex(seq, it->second);
    map_.erase(it);
  }
  auto [it, inserted] = map_.emplace(seq, std::move(entry));
  index(seq, it->second);
}

std::optional<Entry> Plans::take(Seq seq) {
  auto node = map_.extract(seq);
  if (node.empty()) return std::nullopt;
  unindex(seq, node.mapped());
  return std::move(node.mapped());
}

void Plans::clear() {
  for (const auto& [seq, entry] : map_)
    if (auto* s = std::get_if<model::plan::Save>(&entry.plan.v)) changed_saves_.insert(s->path);
  map_.clear();
  by_path_.clear();
  by_due_.clear();
  saves_.clear();
}

void Plans::set_due(Seq seq, Instant due) {
  auto it = map_.find(seq);
  if (it == map_.end()) return;
  // The pair is the key, so it is erased before `due` changes; an unknown seq is ignored.
  by_due_.erase({it->second.due, seq});
  it->second.due = due;
  by_due_.emplace(due, seq);
}

void Plans::set_attempts(Seq seq, std::uint32_t attempts) {
  if (auto it = map_.find(seq); it != map_.end()) it->second.attempts = attempts;
}

void Plans::rush(Instant now) {
  by_due_.clear();
  for (auto& [seq, entry] : map_) {
    entry.due = now;
    by_due_.emplace(now, seq);
  }
}

bool Plans::overlaps_earlier(Seq seq, const Plan& plan) const {
  bool found = false;
  for (const RelPath* p : plan.paths()) {
    // `*seqs.begin()` is the smallest seq naming that related path: plan 5 on "a/b" with {3, 7}
    // under "a" finds 3 < 5.
    each_related_key(*p, [&](const std::set<Seq>& seqs) { found = found || *seqs.begin() < seq; });
    if (found) return true;
  }
  return false;
}

}  // namespace korvel_core::engine::plans
