#include "engine/state/state.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <system_error>

#include "engine/async_names.hpp"
#include "korvel_core/config.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"

namespace korvel_core::engine::state {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::state";

// A damaged database makes way for a fresh one, but it is moved aside rather
// than deleted: what SQLite calls corrupt may still hold journal rows worth
// recovering by hand. Its log and rollback journal go with it, since a stale
// one left behind would be applied to the fresh database and could make it
// unreadable again; the shared-memory index is only a cache and is dropped.
void move_database_aside(const std::filesystem::path& db) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string aside = fmt::format("{}.unreadable-{}", db.native(), secs);
  std::error_code ec;
  std::filesystem::rename(db, aside, ec);
  if (ec) {
    std::filesystem::remove(db, ec);
  } else {
    KLOG_WARN("moved the unreadable ledger to {}", aside);
  }
  for (const char* suffix : {"-wal", "-journal"}) {
    std::filesystem::path side(db.native() + suffix);
    std::filesystem::rename(side, aside + suffix, ec);
    if (ec) std::filesystem::remove(side, ec);
  }
  std::filesystem::remove(std::filesystem::path(db.native() + "-shm"), ec);
}

}  // namespace

Release Release::combine(Release other) const {
  if (kind_ == Kind::Blocked || other.kind_ == Kind::Blocked) return blocked();
  if (kind_ == Kind::Hold && other.kind_ == Kind::Hold) return until_ >= other.until_ ? *this : other;
  if (kind_ == Kind::Hold) return *this;
  return other;
}

void Wake::note(Release r) {
  if (r.kind() == Release::Kind::Hold) note(r.until());
}

void Wake::note(Instant t) {
  if (!at || *at > t) at = t;
}

void Journal::admit(Numbered numbered, Instant now) {
  for (auto& [seq, plan] : numbered) plans.put(seq, Entry{std::move(plan), now, 0});
}

State State::open(const std::filesystem::path& db, std::shared_ptr<const clock::Clock> clock) {
  // Asked before the open, which makes the file. When the answer is unsure,
  // the file counts as new: the cache is then set aside, never pruned.
  std::error_code unsure;
  const bool existed = std::filesystem::exists(db, unsure);
  auto opened = Ledger::open(db);
  Ledger ledger;
  bool recreated = false;
  if (opened) {
    ledger = std::move(*opened);
  } else if (opened.error().damaged) {
    move_database_aside(db);
    if (auto again = Ledger::open(db)) ledger = std::move(*again);
    recreated = true;
  } else {
    // A full disk, a file or folder made read-only, a lock held elsewhere:
    // the file is likely whole and its journal holds edits that exist nowhere
    // else. It stays for the next start to read; this run keeps its journal
    // in memory.
    KLOG_WARN("leaving {} for the next start; this run keeps its journal in memory only", db.string());
    ledger = Ledger::left_in_place(db);
  }
  State state(std::move(ledger), std::move(clock));
  state.ledger.unreadable = recreated;
  state.ledger.created = !existed;

  ledger::Loaded loaded = state.ledger.journal_load();
  state.cut_folder_moves = std::move(loaded.folder_moves);
  if (!loaded.plans.empty()) KLOG_INFO("recovered {} pending plans", loaded.plans.size());
  Instant now = state.now();
  // Moves and removals first, then the writes: a marker always names where
  // the written content is after every pending move, so replaying the
  // writes last puts each where it belongs.
  for (auto& op : loaded.pending) state.journal.pending.push_back(now, std::move(op));
  for (auto& op : loaded.writes) {
    for (const RelPath* p : op_paths(op)) state.journal.written.insert(*p);
    state.journal.pending.push_back(now, std::move(op));
  }
  // A new file's upload cut by the stop may have reached the server.
  for (const auto& [seq, plan] : loaded.plans)
    if (auto* save = std::get_if<model::plan::Save>(&plan.v); save && !save->known)
      state.maybe_sent_.insert(save->path);
  // No back-off survives a restart: every recovered plan is due at once.
  state.journal.admit(std::move(loaded.plans), state.now());
  // The ledger read back the paths of planned and marked content only; the
  // pending moves and removals decide where that content is now, and the
  // cache is pruned by this set before anything is folded.
  state.refresh();
  return state;
}

bool State::record(Operation op) {
  Instant now = clock_->now();
  auto& pending = journal.pending;
  if (!pending.empty() && pending.back().second == op) {
    pending.touch_back(now);
    return true;
  }
  // The change goes to disk before memory takes it: one the journal on disk
  // does not hold is refused (the caller fails the request), and memory then
  // stays as it was. Write markers are kept once per path; moves and
  // removals get rows of their own until they are folded into plans.
  const bool stored = std::visit(overloaded{
                                     [&](const model::op::Move& m) {
                                       return ledger.note_move(m.from, m.to, journal.written.contains(m.from));
                                     },
                                     [&](const model::op::Remove& r) {
                                       if (!ledger.note_pending(op)) return false;
                                       if (journal.written.contains(r.path)) ledger.clear_written(r.path);
                                       return true;
                                     },
                                     [&](const auto& w) {
                                       return journal.written.contains(w.path) || ledger.mark_written(w.path);
                                     },
                                 },
                                 op.v);
  if (!stored) return false;
  // A marker that appears or goes changes how the earlier pending operations
  // on its path are read; `refresh` must then walk them all again.
  auto marker_changed = [&](const RelPath& p) {
    if (pending_paths_.contains(p)) pending_rewritten_ = true;
  };
  std::visit(overloaded{
                 [&](const model::op::Move& m) {
                   // The target now holds the moved content and nothing of
                   // its own: it is local exactly when the source was, so a
                   // file moved over a new one is fetched from the server,
                   // not taken for the target's unsent bytes.
                   if (ledger.local_only.erase(m.from))
                     ledger.local_only.insert(m.to);
                   else
                     ledger.local_only.erase(m.to);
                   const bool carried = journal.written.erase(m.from) > 0;
                   if (carried) marker_changed(m.from);
                   if (carried ? journal.written.insert(m.to).second : journal.written.erase(m.to) > 0)
                     marker_changed(m.to);
                 },
                 [&](const model::op::Remove& r) {
                   ledger.local_only.erase(r.path);
                   if (journal.written.erase(r.path)) marker_changed(r.path);
                 },
                 [&](const auto& w) {  // Create and Write leave the same marker
                   if (journal.written.insert(w.path).second) marker_changed(w.path);
                   ledger.local_only.insert(w.path);
                 },
             },
             op.v);
  for (const RelPath* p : op_paths(op)) pending_paths_.insert(*p);
  pending.push_back(now, std::move(op));
  return true;
}

std::optional<RelPath> State::follow(const RelPath& path) const {
  std::optional<RelPath> at = path;
  for (const auto& [t, op] : journal.pending) {
    std::visit(overloaded{
                   [&](const model::op::Move& m) {
                     if (m.from == *at)
                       at = m.to;
                     else if (m.to == *at)
                       at.reset();  // another file took its name
                   },
                   [&](const model::op::Remove& r) {
                     if (r.path == *at) at.reset();
                   },
                   [](const auto&) {},
               },
               op.v);
    if (!at) break;
  }
  return at;
}

void State::upload_outdated(const RelPath& path, bool gone) {
  const std::optional<RelPath> now_at = follow(path);
  // Deleted since, or a copy that vanished with nothing to say where it
  // went: there is no content left to send.
  if (!now_at || (gone && *now_at == path)) return;
  // The content changed before anything still pending was done to the
  // path, so its write goes first; the marker sits where the content is now.
  if (journal.written.insert(*now_at).second) ledger.keep_written(*now_at);
  // It is as old as the newest change still pending on the path, the one
  // that outdated the upload: stamped with the instant of the settling, a
  // file whose writes paused while it uploaded would wait out a fresh hold.
  const Instant written_at = journal.pending.latest_naming(path).value_or(clock_->now());
  journal.pending.push_front(written_at, model::op::Write{path});
  pending_paths_.insert(path);
  dirty_.insert(path);
  dirty_.insert(*now_at);
  pending_rewritten_ = true;
  refresh();
}

std::uint64_t State::write_opened(const RelPath& path) {
  const std::uint64_t writer = ++last_writer_;
  journal.open_writers.emplace(writer, path);
  ++journal.writers[path];
  return writer;
}

void State::write_closed(std::uint64_t number) {
  auto writer = journal.open_writers.find(number);
  if (writer == journal.open_writers.end()) return;
  const std::optional<RelPath> at = std::move(writer->second);
  journal.open_writers.erase(writer);
  if (!at) return;
  auto it = journal.writers.find(*at);
  if (it == journal.writers.end()) return;
  if (--it->second > 0) return;
  journal.writers.erase(it);
  release_closed();
}

void State::release_closed() {
  const Instant now = clock_->now();
  for (auto seq = journal.awaiting_close.begin(); seq != journal.awaiting_close.end();) {
    auto found = journal.plans.find(*seq);
    const auto* save =
        found == journal.plans.end() ? nullptr : std::get_if<model::plan::Save>(&found->second.plan.v);
    if (save && journal.writers.contains(save->path)) {
      ++seq;
      continue;
    }
    if (save) journal.plans.set_due(*seq, now);
    seq = journal.awaiting_close.erase(seq);
  }
}

namespace {

// The count per path of the writers that still write one.
std::map<RelPath, unsigned> counted(const std::map<std::uint64_t, std::optional<RelPath>>& open) {
  std::map<RelPath, unsigned> out;
  for (const auto& [number, path] : open)
    if (path) ++out[*path];
  return out;
}

}  // namespace

void State::writers_moved(const RelPath& from, const RelPath& to) {
  bool moved = false;
  for (auto& [number, path] : journal.open_writers) {
    if (!path || !path->is_within(from)) continue;
    path = path->rebased(from, to);
    moved = true;
  }
  // The saves waiting for them move along with them (see `rekey`), or
  // stay where the file was, and are made due by their close.
  if (moved) journal.writers = counted(journal.open_writers);
}

void State::writers_left(const RelPath& path) {
  bool left = false;
  for (auto& [number, at] : journal.open_writers) {
    if (!at || *at != path) continue;
    at.reset();
    left = true;
  }
  if (!left) return;
  journal.writers = counted(journal.open_writers);
  release_closed();
}

void State::plan_delete_dir(const RelPath& dir) { plan_delete_dir(dir, config::Ignore::defaults()); }

void State::plan_delete_dir(const RelPath& dir, const config::Ignore& ignore) {
  // A folder removal of the root would empty the whole server tree.
  if (dir.is_root()) {
    KLOG_WARN("refusing to remove the mount root");
    return;
  }
  // Folded now, pending operations become plans numbered before the
  // removal, which then waits for those that touch the folder; left
  // pending, a move out of the folder would find its source gone. That
  // holds for one that a running plan holds back too (an upload of its
  // destination, say): it is folded all the same, with every operation
  // sharing a path with it, so that each path's operations keep their
  // order, and its plan waits for the running one.
  {
    std::map<RelPath, bool> moving_out;
    for (const auto& [t, op] : journal.pending)
      if (auto* m = std::get_if<model::op::Move>(&op.v); m && m->from.is_within(dir) && !m->to.is_within(dir)) {
        moving_out.emplace(m->from, true);
        moving_out.emplace(m->to, true);
      }
    for (bool grew = !moving_out.empty(); grew;) {
      grew = false;
      for (const auto& [t, op] : journal.pending) {
        bool tied = false;
        for (const RelPath* p : op_paths(op)) plans::for_each_related(moving_out, *p, [&](bool) { tied = true; });
        if (!tied) continue;
        for (const RelPath* p : op_paths(op)) grew = moving_out.emplace(*p, true).second || grew;
      }
    }
    Wake unused;
    auto released = drain(now(), true, unused, nullptr, &moving_out);
    if (!released.empty()) compact(std::move(released), ignore);
  }
  auto pending = journal.pending.take();
  pending::Pending::List kept;
  kept.reserve(pending.size());
  for (auto& [t, op] : pending) {
    for (const RelPath* p : op_paths(op)) dirty_.insert(*p);
    bool all_within = true;
    for (const RelPath* p : op_paths(op)) all_within = all_within && p->is_within(dir);
    if (all_within) {
      ledger.drop_pending(op);
      continue;
    }
    if (auto* m = std::get_if<model::op::Move>(&op.v); m && m->to.is_within(dir)) {
      ledger.pending_move_to_removal(m->from, m->to);
      kept.emplace_back(t, model::op::Remove{m->from});  // the file went into the folder and goes with it
      continue;
    }
    kept.emplace_back(t, std::move(op));
  }
  journal.pending.assign(std::move(kept));
  pending_rewritten_ = true;

  std::vector<Seq> dropped;
  for (const auto& [seq, entry] : journal.plans) {
    const Plan& plan = entry.plan;
    bool all_within = true;
    for (const RelPath* p : plan.paths()) all_within = all_within && p->is_within(dir);
    if (!journal.running.contains(seq) && !std::holds_alternative<model::plan::Move>(plan.v) && all_within)
      dropped.push_back(seq);
  }
  for (Seq seq : dropped) journal.plans.take(seq);

  std::vector<RelPath> cleared;
  for (auto it = journal.written.begin(); it != journal.written.end();) {
    if (it->is_within(dir)) {
      cleared.push_back(*it);
      dirty_.insert(*it);
      it = journal.written.erase(it);
    } else {
      ++it;
    }
  }

  // One transaction for the retired plans, the cleared markers and the
  // folder removal: a crash in between would otherwise keep the markers'
  // absence but lose the removal, and the folder would live on on the server.
  std::vector<Plan> removal{model::plan::Remove{dir, true}};
  journal.admit(ledger.journal_swap(cleared, dropped, std::move(removal)), now());
  refresh();
}

std::set<RelPath> State::owed() const {
  std::set<RelPath> out;
  for (const auto& [seq, entry] : journal.plans)
    for (const RelPath* p : entry.plan.paths()) out.insert(*p);
  return out;
}

std::pair<Fates, std::set<RelPath>> State::view() const {
  std::set<RelPath> local = journal.written;
  Fates fates;
  auto move_rule = [&](const RelPath& from, const RelPath& to, std::optional<model::Observation> seen) {
    RelPath source = from;
    if (auto it = fates.find(from); it != fates.end()) {
      if (auto* up = std::get_if<model::fate::Upstream>(&it->second.v)) {
        source = up->upstream;
        seen = up->seen;
      }
    }
    fates.insert_or_assign(from, model::fate::Gone{});
    if (seen) fates.insert_or_assign(to, model::fate::Upstream{source, *seen});
  };
  for (const auto& [seq, entry] : journal.plans) {
    std::visit(overloaded{
                   [&](const model::plan::Save& s) { local.insert(s.path); },
                   [&](const model::plan::Move& m) { move_rule(m.from, m.to, m.seen); },
                   [&](const model::plan::Remove& r) { fates.insert_or_assign(r.path, model::fate::Gone{}); },
               },
               entry.plan.v);
  }
  for (const auto& [t, op] : journal.pending) {
    std::visit(overloaded{
                   [&](const model::op::Move& m) {
                     std::optional<model::Observation> seen;
                     if (auto it = ledger.observations.find(m.from); it != ledger.observations.end())
                       seen = it->second;
                     move_rule(m.from, m.to, seen);
                     if (local.erase(m.from))
                       local.insert(m.to);
                     else
                       local.erase(m.to);
                   },
                   [&](const model::op::Remove& r) {
                     fates.insert_or_assign(r.path, model::fate::Gone{});
                     local.erase(r.path);
                   },
                   [&](const auto& w) {
                     fates.erase(w.path);
                     local.insert(w.path);
                   },
               },
               op.v);
  }
  return {std::move(fates), std::move(local)};
}

std::optional<model::Fate> State::fate(const RelPath& path) const {
  return fate_before(path, std::numeric_limits<Seq>::max(), journal.pending.end_id());
}

// The events that name the path, in the order `view` takes them (the plans
// by seq, then the pending operations), asked newest first: the newest that
// settles the path's fate decides it, and only a move here of a file nothing
// is known of leaves it to those before. A file moved here brings the fate
// its source had just before the move, asked the same way, so a chain of
// moves costs one look per link.
std::optional<model::Fate> State::fate_before(const RelPath& path, Seq plans_before,
                                              pending::Pending::Id ops_before) const {
  using Decided = std::optional<std::optional<model::Fate>>;
  auto gone = [] { return Decided(std::in_place, model::fate::Gone{}); };
  // As `view`'s move rule: the source goes; the destination holds what the
  // server has at the source's upstream, when anything is known of it.
  // `before` is the fate of the source just before the move.
  auto move = [&](const RelPath& from, const RelPath& to, std::optional<model::Observation> seen,
                  auto&& before) -> Decided {
    if (to != path) return gone();
    RelPath source = from;
    const std::optional<model::Fate> was = before();
    if (auto* up = was ? std::get_if<model::fate::Upstream>(&was->v) : nullptr) {
      source = up->upstream;
      seen = up->seen;
    }
    if (seen) return std::optional<model::Fate>(model::fate::Upstream{std::move(source), *seen});
    // Onto its own name, with nothing known: the source's going is all.
    if (from == path) return gone();
    return std::nullopt;
  };
  constexpr auto no_ops = std::numeric_limits<pending::Pending::Id>::min();
  Decided decided;
  journal.pending.each_naming_newest_first(path, ops_before, [&](pending::Pending::Id id, const Operation& op) {
    decided = std::visit(overloaded{
                             [&](const model::op::Move& m) -> Decided {
                               std::optional<model::Observation> seen;
                               if (auto it = ledger.observations.find(m.from); it != ledger.observations.end())
                                 seen = it->second;
                               return move(m.from, m.to, seen, [&] {
                                 return fate_before(m.from, std::numeric_limits<Seq>::max(), id);
                               });
                             },
                             [&](const model::op::Remove&) -> Decided { return gone(); },
                             [](const auto&) -> Decided { return std::optional<model::Fate>(); },
                         },
                         op.v);
    return decided.has_value();
  });
  if (decided) return *decided;
  const auto* seqs = journal.plans.naming(path);
  if (!seqs) return std::nullopt;
  for (auto it = std::make_reverse_iterator(seqs->lower_bound(plans_before)); it != seqs->rend(); ++it) {
    const Seq seq = *it;
    decided = std::visit(overloaded{
                             [](const model::plan::Save&) -> Decided { return std::nullopt; },
                             [&](const model::plan::Move& m) -> Decided {
                               return move(m.from, m.to, m.seen, [&] { return fate_before(m.from, seq, no_ops); });
                             },
                             [&](const model::plan::Remove&) -> Decided { return gone(); },
                         },
                         journal.plans.at(seq).plan.v);
    if (decided) return *decided;
  }
  return std::nullopt;
}

Fates State::fates_in(const RelPath& dir) const {
  Fates out;
  auto child = [&](const RelPath& p) {
    if (out.contains(p)) return;
    if (auto f = fate(p)) out.emplace(p, std::move(*f));
  };
  plans::for_each_child(journal.plans.by_path(), dir, child);
  plans::for_each_child(journal.pending.by_path(), dir, child);
  return out;
}

void State::refresh() {
  std::set<RelPath> touched = std::exchange(dirty_, {});
  touched.merge(journal.plans.take_changed_saves());
  touched.merge(ledger.take_local_touched());
  if (!full_refresh_ && !pending_rewritten_ &&
      std::none_of(touched.begin(), touched.end(), [&](const RelPath& p) { return pending_paths_.contains(p); })) {
    // No pending operation names a touched path, so none changes its
    // answer; the pending paths' answers are as `record` left them.
    for (const auto& p : touched) {
      if (journal.written.contains(p) || journal.plans.saves(p))
        ledger.local_only.insert(p);
      else
        ledger.local_only.erase(p);
    }
    return;
  }
  pending_rewritten_ = false;
  std::set<RelPath> now_pending;
  for (const auto& [t, op] : journal.pending)
    for (const RelPath* p : op_paths(op)) now_pending.insert(*p);
  touched.merge(std::exchange(pending_paths_, now_pending));
  if (full_refresh_) {
    ledger.local_only = view().second;
    full_refresh_ = false;
    return;
  }
  // Outside the touched paths the answer cannot have changed; inside them it
  // is re-derived as `view` does: written or uploaded, then the pending
  // operations in order (they only ever name touched paths).
  touched.insert(now_pending.begin(), now_pending.end());
  std::map<RelPath, bool> local;
  for (const auto& p : touched) local.emplace(p, journal.written.contains(p) || journal.plans.saves(p));
  for (const auto& [t, op] : journal.pending) {
    std::visit(overloaded{
                   [&](const model::op::Move& m) {
                     local[m.to] = std::exchange(local[m.from], false);
                   },
                   [&](const model::op::Remove& r) { local[r.path] = false; },
                   [&](const auto& w) { local[w.path] = true; },
               },
               op.v);
  }
  for (const auto& [p, in] : local) {
    if (in)
      ledger.local_only.insert(p);
    else
      ledger.local_only.erase(p);
  }
}

void State::rush() { journal.plans.rush(clock_->now()); }

void State::reset() {
  ++generation_;
  ledger.reset();
  journal = Journal{};
  unsettled_moves.clear();
  pending_rewritten_ = true;
  full_refresh_ = true;
  dirty_.clear();
  pending_paths_.clear();
}

bool State::busy_within(const std::vector<RelPath>& folders) const {
  bool busy = false;
  for (const auto& folder : folders) {
    journal.plans.each_related(folder, [&](Seq) { busy = true; });
    plans::for_each_related(journal.pending.by_path(), folder, [&](const auto&) { busy = true; });
    if (busy) return true;
  }
  return false;
}

std::vector<std::string> State::pending_sample(std::size_t n) const {
  std::vector<std::string> out;
  for (const auto& [seq, entry] : journal.plans) {
    if (out.size() >= n) break;
    out.push_back(model::to_string(entry.plan));
  }
  return out;
}

}  // namespace korvel_core::engine::state
