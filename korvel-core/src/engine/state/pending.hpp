#pragma once
// The local operations recorded and not yet folded into plans, in the order
// they happened, indexed by the paths they name: what they do to one path,
// or to the children of one folder, is found without a scan of them all.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine::pending {

using async::clock::Instant;
using model::Operation;
using path::RelPath;

// The paths an operation touches: from and to of a move, else its one path.
std::vector<const RelPath*> op_paths(const Operation& op);

class Pending {
 public:
  // An operation with the instant of its latest recording.
  using Entry = std::pair<Instant, Operation>;
  using List = std::vector<Entry>;
  using const_iterator = List::const_iterator;
  // The place of an operation in the order; earlier ones have smaller ids.
  using Id = std::int64_t;

  const_iterator begin() const { return ops_.begin(); }
  const_iterator end() const { return ops_.end(); }
  std::size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  const Entry& front() const { return ops_.front(); }
  const Entry& back() const { return ops_.back(); }

  // Adds the operation after every other one.
  void push_back(Instant at, Operation op);
  // Adds the operation before every other one.
  void push_front(Instant at, Operation op);
  // The newest operation was recorded again at `at`.
  void touch_back(Instant at) { ops_.back().first = at; }
  // Takes every operation out, in order.
  List take();
  // Puts the operations in place of the ones held, in this order.
  void assign(List ops);
  // Lets `f` change each operation in place, in order.
  template <typename F>
  void rewrite(F&& f) {
    for (auto& [at, op] : ops_) f(op);
    reindex();
  }

  // Calls `f(id, op)` for each operation that names `p` and comes before
  // the one with id `before`, newest first, until `f` returns true.
  template <typename F>
  void each_naming_newest_first(const RelPath& p, Id before, F&& f) const;
  // The newest instant among the operations naming `p`; none when none does.
  std::optional<Instant> latest_naming(const RelPath& p) const;
  // An id past every operation's.
  Id end_id() const { return next_back_; }
  // The paths named, each with the ids of the operations naming it.
  const std::map<RelPath, std::vector<Id>>& by_path() const { return by_path_; }

 private:
  void index(Id id, const Operation& op, bool front);
  void reindex();

  List ops_;
  // The id of each operation of `ops_`, ascending.
  std::vector<Id> ids_;
  Id next_back_ = 0;
  Id next_front_ = -1;
  // The ids of the operations naming each path, ascending.
  std::map<RelPath, std::vector<Id>> by_path_;
};

template <typename F>
void Pending::each_naming_newest_first(const RelPath& p, Id before, F&& f) const {
  auto named = by_path_.find(p);
  if (named == by_path_.end()) return;
  const auto& ids = named->second;
  for (auto id = std::make_reverse_iterator(std::lower_bound(ids.begin(), ids.end(), before)); id != ids.rend(); ++id) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), *id);
    if (f(*id, ops_[static_cast<std::size_t>(at - ids_.begin())].second)) return;
  }
}

}  // namespace korvel_core::engine::pending
