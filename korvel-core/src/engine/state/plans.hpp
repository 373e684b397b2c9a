#pragma once
// The journal's plans by sequence number, indexed by the paths they name and
// by their due instants, so that the step's per-path questions ("does an
// earlier plan touch this path?") cost a few lookups instead of a scan of the
// whole journal.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ledger/ledger.hpp"
#include "korvel_core/async/clock.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine::plans {

using async::clock::Instant;
using ledger::Seq;
using model::Plan;
using path::RelPath;

struct Entry {
  Plan plan;
  Instant due;                 // not scheduled before this
  std::uint32_t attempts = 0;  // failed runs so far
};

// Two paths are related when they are equal or one lies under the other.
bool related(const RelPath& a, const RelPath& b);

class Plans {
 public:
  using Map = std::map<Seq, Entry>;
  using const_iterator = Map::const_iterator;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(Seq seq) const { return map_.contains(seq); }
  const_iterator find(Seq seq) const { return map_.find(seq); }
  const Entry& at(Seq seq) const { return map_.at(seq); }

  // Stores the entry under `seq`, replacing any entry there.
  void put(Seq seq, Entry entry);
  std::optional<Entry> take(Seq seq);
  void clear();

  void set_due(Seq seq, Instant due);
  void set_attempts(Seq seq, std::uint32_t attempts);
  void rush(Instant now);

  // Calls `f(seq)` for every plan naming a path related to `p`, possibly
  // more than once for a plan.
  template <typename F>
  void each_related(const RelPath& p, F&& f) const;
  // Some plan with a smaller seq names a path related to one of `plan`'s.
  bool overlaps_earlier(Seq seq, const Plan& plan) const;
  // (due, seq) of every plan, earliest first.
  const std::set<std::pair<Instant, Seq>>& by_due() const { return by_due_; }

  // Some plan names `p` itself.
  bool names(const RelPath& p) const { return by_path_.contains(p); }
  // The seqs of the plans naming `p` itself, ascending; none when none does.
  const std::set<Seq>* naming(const RelPath& p) const {
    auto it = by_path_.find(p);
    return it == by_path_.end() ? nullptr : &it->second;
  }
  // The paths named, each with the seqs of the plans naming it.
  const std::map<RelPath, std::set<Seq>>& by_path() const { return by_path_; }
  // Some `Save` plan uploads `p`.
  bool saves(const RelPath& p) const { return saves_.contains(p); }
  // The paths whose `saves` answer may have changed since the last call.
  std::set<RelPath> take_changed_saves() { return std::exchange(changed_saves_, {}); }

 private:
  void index(Seq seq, const Entry& entry);
  void unindex(Seq seq, const Entry& entry);
  template <typename F>
  void each_related_key(const RelPath& p, F&& f) const;

  Map map_;
  std::map<RelPath, std::set<Seq>> by_path_;
  std::set<std::pair<Instant, Seq>> by_due_;
  std::map<RelPath, unsigned> saves_;
  std::set<RelPath> changed_saves_;
};

// Calls `f(value)` for the entry of `p` and of every path above or below it
// in a map keyed by path: lookups for the ancestors and one range for the
// descendants, instead of a scan of the whole map.
template <typename V, typename F>
void for_each_related(const std::map<RelPath, V>& map, const RelPath& p, F&& f) {
  if (auto it = map.find(p); it != map.end()) f(it->second);
  if (p.is_root()) return;  // the root is nobody's ancestor and has no descendants
  for (RelPath a = p.parent_or_root(); !a.is_root(); a = a.parent_or_root())
    if (auto it = map.find(a); it != map.end()) f(it->second);
  // "p/\x01" sorts before every descendant of p and after p's other neighbours.
  for (auto it = map.lower_bound(p.join("\x01")); it != map.end() && it->first.is_descendant_of(p); ++it)
    f(it->second);
}

// Calls `f(path)` for each key of a map or set keyed by path that is a
// direct child of `dir`: a deeper key leads past its child's whole subtree
// in one lookup, so the cost follows the folder's own keys, not those below.
template <typename Container, typename F>
void for_each_child(const Container& c, const RelPath& dir, F&& f) {
  auto key = [](const auto& e) -> const RelPath& {
    if constexpr (requires { e.first; })
      return e.first;
    else
      return e;
  };
  // "dir/\x01" sorts before every descendant of dir and after dir itself.
  auto it = dir.is_root() ? c.begin() : c.lower_bound(dir.join("\x01"));
  const std::size_t skip = dir.is_root() ? 0 : dir.str().size() + 1;
  while (it != c.end()) {
    const RelPath& p = key(*it);
    if (p.is_root()) {
      ++it;
      continue;
    }
    if (!dir.is_root() && !p.is_descendant_of(dir)) break;
    const std::string_view rest = std::string_view(p.str()).substr(skip);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      f(p);
      ++it;
      continue;
    }
    // Everything from here to "dir/child0" lies under "dir/child/", since
    // '0' follows '/'.
    it = c.lower_bound(dir.join(std::string(rest.substr(0, slash)) + '0'));
  }
}

template <typename F>
void Plans::each_related_key(const RelPath& p, F&& f) const {
  for_each_related(by_path_, p, std::forward<F>(f));
}

template <typename F>
void Plans::each_related(const RelPath& p, F&& f) const {
  each_related_key(p, [&](const std::set<Seq>& seqs) {
    for (Seq s : seqs) f(s);
  });
}

}  // namespace korvel_core::engine::plans
