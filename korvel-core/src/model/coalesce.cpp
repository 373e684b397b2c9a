#include "korvel_core/model/coalesce.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace korvel_core::model {
namespace {

// What a path holds in the new state.
struct Local {
  std::optional<RelPath> base;  // a path whose current remote file may serve as delta base
};
struct Upstream {
  RelPath from;  // the unchanged remote file now at `from` was moved here
};
struct Gone {};
using Content = std::variant<Local, Upstream, Gone>;

// Working state of one call. A debounce window is small, but after an outage
// the step folds the whole journal at once, so membership of `prior_paths`
// and the search for the holder of a remote file are indexed rather than
// scanned.
struct Fold {
  explicit Fold(const Observed& o) : observed(o) {}

  const Observed& observed;
  std::vector<RelPath> prior_paths;
  std::set<RelPath> prior_set;
  std::map<RelPath, Content> content;
  // For each remote file that some entry now holds unchanged, those entries
  // in key order.
  std::map<RelPath, std::set<RelPath>> holders;
  std::vector<RelPath> rmdirs;

  void set(const RelPath& key, Content value) {
    auto it = content.find(key);
    if (it != content.end()) {
      if (auto* u = std::get_if<Upstream>(&it->second)) {
        auto h = holders.find(u->from);
        h->second.erase(key);
        if (h->second.empty()) holders.erase(h);
      }
    }
    if (auto* u = std::get_if<Upstream>(&value)) holders[u->from].insert(key);
    content.insert_or_assign(key, std::move(value));
  }

  bool is_observed(const RelPath& p) const { return observed.contains(p); }

  std::optional<Observation> observation(const RelPath& p) const {
    auto it = observed.find(p);
    if (it == observed.end()) return std::nullopt;
    return it->second;
  }

  void add_prior(const RelPath& p) {
    if (prior_set.insert(p).second) prior_paths.push_back(p);
  }

  // A path enters the prior list only the first time the new state touches a
  // file the server is known to hold there.
  void touch(const RelPath& p) {
    if (is_observed(p) && !content.contains(p)) add_prior(p);
  }

  void replay(const Plan& plan) {
    if (auto* s = std::get_if<plan::Save>(&plan.v)) {
      if (s->known) add_prior(s->path);
      set(s->path, Local{s->base});
    } else if (auto* m = std::get_if<plan::Move>(&plan.v)) {
      add_prior(m->from);
      // The idle move would have replaced a file the server holds at `to`;
      // if later operations move the file on, that old file must still go.
      touch(m->to);
      set(m->to, Upstream{m->from});
      set(m->from, Gone{});
    } else if (auto* r = std::get_if<plan::Remove>(&plan.v)) {
      if (r->dir) {
        rmdirs.push_back(r->path);
      } else {
        add_prior(r->path);
        set(r->path, Gone{});
      }
    }
  }

  void apply(const Operation& operation) {
    if (auto* c = std::get_if<op::Create>(&operation.v)) {
      touch(c->path);
      set(c->path, Local{});
    } else if (auto* w = std::get_if<op::Write>(&operation.v)) {
      touch(w->path);
      std::optional<RelPath> base;
      if (auto it = content.find(w->path); it != content.end()) {
        if (auto* l = std::get_if<Local>(&it->second))
          base = l->base;
        else if (auto* u = std::get_if<Upstream>(&it->second))
          base = u->from;
      } else if (is_observed(w->path)) {
        base = w->path;
      }
      set(w->path, Local{std::move(base)});
    } else if (auto* m = std::get_if<op::Move>(&operation.v)) {
      if (m->from == m->to) return;
      touch(m->from);
      touch(m->to);
      Content moving = Local{};
      if (auto it = content.find(m->from); it != content.end()) {
        if (!std::holds_alternative<Gone>(it->second)) moving = it->second;
      } else if (is_observed(m->from)) {
        moving = Upstream{m->from};
      }
      set(m->to, std::move(moving));
      set(m->from, Gone{});
    } else if (auto* r = std::get_if<op::Remove>(&operation.v)) {
      touch(r->path);
      set(r->path, Gone{});
    }
  }

  // The first entry, in key order, holding the remote file that was at `o`.
  const RelPath* holder_of(const RelPath& o) const {
    auto it = holders.find(o);
    return it == holders.end() ? nullptr : &*it->second.begin();
  }

  // Pair-derived plans run in journal order and each one replaces the file at
  // its destination, so a pair whose destination is another pair's source (or
  // lies beneath it) must come after that pair, or it would overwrite the file
  // before it has moved on. Sources and destinations are each unique, so outside the cycles the
  // pairs form simple chains: each is emitted from its far end backwards, and
  // otherwise the order of first touch stands.
  static std::vector<std::size_t> chain_order(const std::vector<std::pair<RelPath, RelPath>>& pairs,
                                              const std::set<RelPath>& cycles, std::set<RelPath>& looped) {
    std::map<RelPath, std::size_t> by_source;
    for (std::size_t i = 0; i < pairs.size(); ++i) by_source.emplace(pairs[i].first, i);
    // The pair whose source is the destination, or a file above it (a file
    // must move away before a folder of its name can take anything in).
    auto source_at_or_above = [&](RelPath t) {
      for (;;) {
        if (auto it = by_source.find(t); it != by_source.end()) return it;
        if (t.is_root()) return by_source.end();
        t = t.parent_or_root();
      }
    };
    std::vector<bool> done(pairs.size(), false);
    std::vector<std::size_t> order, chain;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      chain.clear();
      for (std::size_t j = i; !done[j];) {
        done[j] = true;
        chain.push_back(j);
        if (cycles.contains(pairs[j].first)) break;
        auto next = source_at_or_above(pairs[j].second);
        if (next == by_source.end() || cycles.contains(next->first)) break;
        // Back into this very chain: the moves wait on one another (a swap
        // through a folder of one file's name), so none of them can run as a
        // move; like a rotation, they become uploads.
        if (auto at = std::find(chain.begin(), chain.end(), next->second); at != chain.end()) {
          for (; at != chain.end(); ++at) looped.insert(pairs[*at].first);
          break;
        }
        j = next->second;
      }
      order.insert(order.end(), chain.rbegin(), chain.rend());
    }
    return order;
  }

  std::vector<Plan> emit() const {
    std::vector<Plan> out;

    std::vector<std::pair<RelPath, RelPath>> pairs;
    for (const auto& o : prior_paths)
      if (const RelPath* k = holder_of(o); k && *k != o) pairs.emplace_back(o, *k);
    const std::set<RelPath> cycles = cycle_members(pairs);
    std::set<RelPath> looped;
    const auto order = chain_order(pairs, cycles, looped);
    std::set<RelPath> moved_away;  // sources the server moves elsewhere itself
    for (std::size_t i : order) {
      const auto& [f, t] = pairs[i];
      auto seen = observation(f);
      // The server cannot rename a file to a path beneath itself.
      const bool beneath_itself = t.is_descendant_of(f);
      if (seen && !cycles.contains(f) && !looped.contains(f) && !beneath_itself) {
        out.emplace_back(plan::Move{f, t, *seen});
        moved_away.insert(f);
      } else {
        // A rotation, or a move whose source the server never showed us: an
        // upload, with the source's remote file as the delta base candidate.
        out.emplace_back(plan::Save{observation(t), t, seen ? std::optional<RelPath>(f) : std::nullopt});
      }
    }

    for (const auto& [key, value] : content) {
      auto* l = std::get_if<Local>(&value);
      if (!l) continue;
      std::optional<RelPath> base;
      if (l->base && *l->base != key && is_observed(*l->base)) base = l->base;
      out.emplace_back(plan::Save{observation(key), key, std::move(base)});
    }

    // A server file whose name now holds a folder (rm a, then c a/x; or a
    // file moved beneath its own name) must leave the server before anything
    // is put beneath it: the upload would meet the old file, fail for ever,
    // and hold back whatever is queued behind it. Nothing on the server lives
    // under a file, so removing it first disturbs no other plan; it is no
    // delta base any more, though. A file that a move takes
    // elsewhere needs no removal: the moves are ordered for that.
    std::set<RelPath> shadowing;
    for (const auto& plan : out) {
      const RelPath* target = nullptr;
      if (auto* sv = std::get_if<plan::Save>(&plan.v))
        target = &sv->path;
      else if (auto* mv = std::get_if<plan::Move>(&plan.v))
        target = &mv->to;
      if (!target) continue;
      for (RelPath up = target->parent_or_root(); !up.is_root(); up = up.parent_or_root())
        if (is_observed(up) && !moved_away.contains(up)) shadowing.insert(up);
    }
    for (auto& plan : out)
      if (auto* sv = std::get_if<plan::Save>(&plan.v); sv && sv->base && shadowing.contains(*sv->base))
        sv->base.reset();
    std::vector<Plan> first;
    for (const auto& o : prior_paths)
      if (shadowing.contains(o)) first.emplace_back(plan::Remove{o, false});
    for (const auto& o : shadowing)
      if (!prior_set.contains(o)) first.emplace_back(plan::Remove{o, false});

    for (const auto& o : prior_paths) {
      if (holder_of(o) || shadowing.contains(o)) continue;
      auto it = content.find(o);
      if (it != content.end() && std::holds_alternative<Gone>(it->second) && is_observed(o))
        out.emplace_back(plan::Remove{o, false});
    }
    out.insert(out.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));

    for (const auto& d : rmdirs) out.emplace_back(plan::Remove{d, true});
    return out;
  }
};

}  // namespace

std::set<RelPath> cycle_members(const std::vector<std::pair<RelPath, RelPath>>& pairs) {
  std::map<RelPath, RelPath> next;
  for (const auto& [from, to] : pairs) next.insert_or_assign(from, to);

  std::set<RelPath> members;
  for (const auto& [a, b] : pairs) {
    const RelPath* current = &b;
    std::size_t steps = 0;
    while (true) {
      if (*current == a) {
        members.insert(a);
        break;
      }
      ++steps;
      auto it = next.find(*current);
      if (it == next.end() || steps >= pairs.size()) break;
      current = &it->second;
    }
  }
  return members;
}

std::vector<Plan> coalesce(const std::vector<Plan>& old, const std::vector<Operation>& ops,
                           const Observed& observed) {
  Fold fold(observed);
  for (const auto& plan : old) fold.replay(plan);
  for (const auto& operation : ops) fold.apply(operation);
  return fold.emit();
}

}  // namespace korvel_core::model
