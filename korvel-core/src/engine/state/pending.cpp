/*
 * Keeps the pending operations and their path index in step: each addition gets an id, is listed
 * under every path it names, and is found again in `ops_` through the ascending `ids_`. `take`,
 * `assign` and `rewrite` drop the index and rebuild it with fresh ids.
 */
#include "engine/state/pending.hpp"

#include <algorithm>

#include "korvel_core/overloaded.hpp"

namespace korvel_core::engine::pending {

std::vector<const RelPath*> op_paths(const Operation& op) {
  return std::visit(overloaded{
                        [](const model::op::Move& m) {
                          return std::vector<const RelPath*>{&m.from, &m.to};
                        },
                        [](const auto& o) { return std::vector<const RelPath*>{&o.path}; },
                    },
                    op.v);
}

// With `front` the id goes first in each path's list, which keeps the list ascending because front
// ids are smaller than any held.
void Pending::index(Id id, const Operation& op, bool front) {
  for (const RelPath* p : op_paths(op)) {
    auto& ids = by_path_[*p];
    // A move onto its own source names the path once.
    if (front ? !ids.empty() && ids.front() == id : !ids.empty() && ids.back() == id) continue;
    if (front)
      ids.insert(ids.begin(), id);
    else
      ids.push_back(id);
  }
}

void Pending::push_back(Instant at, Operation op) {
  const Id id = next_back_++;
  index(id, op, false);
  ids_.push_back(id);
  ops_.emplace_back(at, std::move(op));
}

void Pending::push_front(Instant at, Operation op) {
  // Front ids count down from -1 while back ids count up from 0, so `ids_` stays ascending: two
  // push_back calls then a push_front give -1, 0, 1.
  const Id id = next_front_--;
  index(id, op, true);
  ids_.insert(ids_.begin(), id);
  ops_.emplace(ops_.begin(), at, std::move(op));
}

std::optional<Instant> Pending::latest_naming(const RelPath& p) const {
  auto named = by_path_.find(p);
  if (named == by_path_.end()) return std::nullopt;
  std::optional<Instant> latest;
  for (Id id : named->second) {
    // An id is not a position: the binary search over the ascending `ids_` finds where its
    // operation sits in `ops_`.
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    const Instant t = ops_[static_cast<std::size_t>(at - ids_.begin())].first;
    if (!latest || *latest < t) latest = t;
  }
  return latest;
}

Pending::List Pending::take() {
  List out = std::exchange(ops_, {});
  // `next_back_` is not reset, so ids given after a take stay above every earlier one.
  ids_.clear();
  by_path_.clear();
  return out;
}

void Pending::assign(List ops) {
  ops_ = std::move(ops);
  reindex();
}

void Pending::reindex() {
  ids_.clear();
  by_path_.clear();
  ids_.reserve(ops_.size());
  // Numbered afresh from the back counter on: ids stay ascending in order.
  for (const auto& [at, op] : ops_) {
    const Id id = next_back_++;
    index(id, op, false);
    ids_.push_back(id);
  }
}

}  // namespace korvel_core::engine::pending
