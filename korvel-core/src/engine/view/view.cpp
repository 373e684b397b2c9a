// The merged view of pending local work and remote listings, and the
// engine's query on pending moves.
//
// Everything the per-folder operations look up is found through the sorted
// maps by range (the children of a folder are a contiguous range of any map
// keyed by path), so a listing costs in proportion to the folder and the
// pending work in it, never to the whole ledger or all pending work; the
// answer for one name looks at that name alone.

#include "korvel_core/engine/view.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/async_names.hpp"
#include "engine/fs/folder_moves.hpp"
#include "engine/notices.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine {

std::optional<RelPath> Engine::upstream_of(const RelPath& path) noexcept {
  auto s = state();
  auto fate = s->fate(path);
  // In a folder whose move the server has not confirmed, the file may
  // still be under the old name; a download that finds nothing there
  // looks for its version under the new one.
  if (!fate) return fs::folder_moves::old_name_of(*s, path);
  if (auto* up = std::get_if<model::fate::Upstream>(&fate->v)) return up->upstream;
  return std::nullopt;
}

}  // namespace korvel_core::engine

namespace korvel_core::engine::view {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::view";

using Clock = std::chrono::system_clock;

std::optional<struct ::stat> stat_of(const std::filesystem::path& p) {
  struct ::stat meta {};
  if (::stat(p.c_str(), &meta) != 0) return std::nullopt;
  return meta;
}

Clock::time_point mtime_of(const struct ::stat& meta) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(meta.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(meta.st_mtim.tv_nsec)));
}

FileInfo file_entry(std::string_view name, std::optional<std::uint64_t> size,
                    std::optional<Clock::time_point> mtime) {
  FileInfo info;
  info.name = std::string(name);
  info.size = size;
  info.mtime = mtime;
  info.is_dir = false;
  return info;
}

FileInfo from_copy(std::string_view name, const struct ::stat& meta) {
  return file_entry(name, static_cast<std::uint64_t>(meta.st_size), mtime_of(meta));
}

// The entries of a map or set keyed by path that lie beneath `dir` (every
// path for the root), as an iterator range.
template <typename Container>
auto beneath(const Container& c, const RelPath& dir) {
  // "dir/\x01" sorts after "dir/" and before every real descendant, since no
  // component holds a NUL byte or a byte below 0x01 at its start.
  auto first = dir.is_root() ? c.begin() : c.lower_bound(dir.join("\x01"));
  auto last = first;
  auto key = [](const auto& e) -> const RelPath& {
    if constexpr (requires { e.first; })
      return e.first;
    else
      return e;
  };
  if (dir.is_root()) {
    last = c.end();
  } else {
    while (last != c.end() && key(*last).is_descendant_of(dir)) ++last;
  }
  return std::pair{first, last};
}

}  // namespace

namespace {

// What pending work says of the children of one folder, copied out of the
// state under one short hold of its lock: only the folder's own part.
struct Pending {
  state::Fates fates;
  // The local-only children by name, each with whether the server has never
  // held it (a new local file).
  std::map<std::string, bool, std::less<>> local;
};

Pending pending_in(Engine& engine, const RelPath& dir) {
  Pending out;
  auto s = engine.state();
  out.fates = s->fates_in(dir);
  const auto& ledger = s->ledger;
  plans::for_each_child(ledger.local_only, dir, [&](const RelPath& p) {
    out.local.emplace(std::string(p.name()), ledger.is_new_local_file(p));
  });
  return out;
}

FileInfo seen_entry(std::string_view name, const model::fate::Upstream& up) {
  return file_entry(name, up.seen.size, Clock::time_point(std::chrono::seconds(up.seen.time)));
}

}  // namespace

void View::merge(const RelPath& dir, std::vector<FileInfo>& listing) const {
  const Pending pending = pending_in(*engine_, dir);
  // The children that will be gone, and those a move brings, by name.
  std::unordered_set<std::string_view> gone;
  std::unordered_map<std::string_view, const model::fate::Upstream*> upstream;
  for (const auto& [path, fate] : pending.fates) {
    if (std::holds_alternative<model::fate::Gone>(fate.v)) gone.insert(path.name());
    if (auto* up = std::get_if<model::fate::Upstream>(&fate.v)) upstream.emplace(path.name(), up);
  }
  // A name that is no single component could alias the folder itself or
  // another path, and one too long for a file name cannot be a child; it
  // never reaches the mount.
  std::erase_if(listing,
                [&](const FileInfo& e) { return !remote::names::is_child(e.name) || gone.contains(e.name); });
  // A listed file that a local change touched shows what the path holds
  // now, not what the server last had there: a file moved over it, or an
  // edit not yet sent, has another size, and a size taken from the server
  // would cut reads short and place appends wrongly.
  const auto& root = engine_->local().cache_root();
  if (!upstream.empty() || !pending.local.empty()) {
    for (auto& e : listing) {
      if (e.is_dir) continue;
      auto up = upstream.find(e.name);
      if (up == upstream.end() && !pending.local.contains(e.name)) continue;
      if (auto meta = stat_of(root / dir.join(e.name).str()); meta && S_ISREG(meta->st_mode)) {
        e = from_copy(e.name, *meta);
      } else if (up != upstream.end()) {
        e = seen_entry(e.name, *up->second);
      }
    }
  }
  // The listed names, looked up only when pending work may add a child:
  // most listings need no index of a folder of any size.
  std::unordered_set<std::string_view> names;
  bool indexed = false;
  auto listed = [&](std::string_view name) {
    if (!indexed) {
      names.reserve(listing.size());
      for (const auto& e : listing) names.insert(e.name);
      indexed = true;
    }
    return names.contains(name);
  };
  // Files moved here, in name order, then new local files, in name order.
  std::vector<FileInfo> added;
  std::unordered_set<std::string_view> moved_here;
  for (const auto& [path, fate] : pending.fates) {
    auto* up = std::get_if<model::fate::Upstream>(&fate.v);
    if (!up || listed(path.name())) continue;
    moved_here.insert(path.name());
    if (auto meta = stat_of(root / path.str()))
      added.push_back(from_copy(path.name(), *meta));
    else
      added.push_back(seen_entry(path.name(), *up));
  }
  // A name whose pending going is undone by local content moved or written
  // there since (a file moved out, edited and moved back) is there too.
  for (const auto& [name, fresh] : pending.local) {
    if ((!fresh && !gone.contains(name)) || moved_here.contains(name) || listed(name)) continue;
    auto meta = stat_of(root / dir.join(name).str());
    if (!meta) continue;
    added.push_back(from_copy(name, *meta));
  }
  listing.insert(listing.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

namespace {

// The pending work on one path, read under one hold of the state's lock.
struct PathWork {
  std::optional<model::Fate> fate;
  bool local = false;
  bool fresh = false;  // a new local file
};

PathWork work_on(const state::State& s, const RelPath& path) {
  PathWork out;
  out.fate = s.fate(path);
  out.local = s.ledger.local_only.contains(path);
  out.fresh = out.local && s.ledger.is_new_local_file(path);
  return out;
}

// `merge_child`'s answer, given the pending work read already.
std::optional<FileInfo> merged(const std::filesystem::path& cache_root, const RelPath& path,
                               std::optional<FileInfo> listed, const PathWork& work) {
  const auto& fate = work.fate;
  const bool local = work.local;
  const auto* up = fate ? std::get_if<model::fate::Upstream>(&fate->v) : nullptr;
  const std::string_view name = path.name();
  if (listed && (!remote::names::is_child(listed->name) || (fate && std::holds_alternative<model::fate::Gone>(fate->v))))
    listed.reset();
  const auto copy = [&] { return stat_of(cache_root / path.str()); };
  if (listed) {
    if (listed->is_dir || !(up || local)) return listed;
    if (auto meta = copy(); meta && S_ISREG(meta->st_mode)) return from_copy(name, *meta);
    if (up) return seen_entry(name, *up);
    return listed;
  }
  if (up) {
    if (auto meta = copy()) return from_copy(name, *meta);
    return seen_entry(name, *up);
  }
  // As in the whole folder: local content moved or written there since its
  // pending going.
  const bool gone = fate && std::holds_alternative<model::fate::Gone>(fate->v);
  if (work.fresh || (local && gone)) {
    if (auto meta = copy()) return from_copy(name, *meta);
  }
  return std::nullopt;
}

// `remembered_child`'s answer, from the state held.
std::optional<FileInfo> remembered_in(const state::State& s, const RelPath& path) {
  const auto& observations = s.ledger.observations;
  if (auto it = observations.find(path); it != observations.end())
    return file_entry(path.name(), it->second.size, Clock::time_point(std::chrono::seconds(it->second.time)));
  // Any file below it makes it a folder; the first one found is enough.
  auto below = observations.lower_bound(path.join("\x01"));
  if (below == observations.end() || !below->first.is_descendant_of(path)) return std::nullopt;
  FileInfo folder;
  folder.name = std::string(path.name());
  folder.size = 0;
  folder.is_dir = true;
  return folder;
}

}  // namespace

std::optional<FileInfo> View::merge_child(const RelPath& path, std::optional<FileInfo> listed) const {
  if (path.is_root()) return std::nullopt;
  PathWork work;
  {
    auto s = engine_->state();
    work = work_on(*s, path);
  }
  return merged(engine_->local().cache_root(), path, std::move(listed), work);
}

std::optional<FileInfo> View::settled_child(const RelPath& path) const {
  if (path.is_root()) return std::nullopt;
  // One look at the state: the work that made the change retires in the
  // same step that records the version it made, so either the one or the
  // other is found, never the version from before.
  PathWork work;
  std::optional<FileInfo> remembered;
  {
    auto s = engine_->state();
    work = work_on(*s, path);
    remembered = remembered_in(*s, path);
  }
  return merged(engine_->local().cache_root(), path, std::move(remembered), work);
}

void View::note(const RelPath& dir, const std::vector<FileInfo>& listing,
                const std::function<std::set<std::string, std::less<>>()>& changed_since) const {
  const auto& root = engine_->local().cache_root();
  auto s = engine_->state();
  const auto fates = s->fates_in(dir);
  const auto changed = changed_since ? changed_since() : std::set<std::string, std::less<>>{};
  auto& ledger = s->ledger;
  for (const auto& e : listing) {
    if (e.is_dir || !remote::names::is_child(e.name) || changed.contains(e.name)) continue;
    RelPath path = dir.join(e.name);
    if (ledger.local_only.contains(path) || fates.contains(path)) continue;
    auto obs = Observation::of(e);
    if (auto it = ledger.observations.find(path); it != ledger.observations.end()) {
      if (it->second == obs) continue;
      // A version older than the one this run knows: the listing was fetched
      // before an upload of ours settled. Taken, it would make our own file
      // look changed by someone else to the next save or move of the path;
      // a cache copy written in the same second as the older version would
      // not tell them apart.
      if (obs.time < it->second.time) continue;
    }
    // A cache copy that differs from the server's file keeps its old
    // observation, so that it is found stale rather than served as current.
    auto meta = stat_of(root / path.str());
    if (!meta || Observation::of_local(*meta) == obs) ledger.observe(path, obs);
  }
}

std::vector<FileInfo> View::remembered(const RelPath& dir) const {
  std::vector<FileInfo> out;
  std::set<std::string> folders;
  {
    auto s = engine_->state();
    const auto& observations = s->ledger.observations;
    auto [first, last] = beneath(observations, dir);
    for (auto it = first; it != last; ++it) {
      const auto& [path, obs] = *it;
      if (path.is_root()) continue;
      if (path.parent_or_root() == dir) {
        out.push_back(file_entry(path.name(), obs.size, Clock::time_point(std::chrono::seconds(obs.time))));
        continue;
      }
      std::string_view rest = path.str();
      if (!dir.is_root()) rest.remove_prefix(dir.str().size() + 1);
      if (auto slash = rest.find('/'); slash != std::string_view::npos) folders.emplace(rest.substr(0, slash));
    }
  }
  for (const auto& name : folders) {
    FileInfo folder;
    folder.name = name;
    folder.size = 0;
    folder.is_dir = true;
    out.push_back(std::move(folder));
  }
  return out;
}

std::optional<FileInfo> View::remembered_child(const RelPath& path) const {
  if (path.is_root()) return std::nullopt;
  return remembered_in(*engine_->state(), path);
}

std::optional<Observation> View::landed_after(const RelPath& path, const Observation& listed) const {
  std::optional<Observation> seen;
  {
    auto s = engine_->state();
    auto it = s->ledger.observations.find(path);
    if (it == s->ledger.observations.end() || it->second.time <= listed.time) return std::nullopt;
    seen = it->second;
  }
  auto meta = stat_of(engine_->local().cache_root() / path.str());
  if (!meta || !S_ISREG(meta->st_mode) || static_cast<std::uint64_t>(meta->st_size) != seen->size) return std::nullopt;
  return seen;
}

std::optional<Clock::time_point> View::shown(const RelPath& path, const Observation& version) const {
  return engine_->state()->ledger.shown(path, version);
}

std::optional<struct ::stat> View::pending_metadata(const RelPath& path) const {
  std::optional<model::fate::Upstream> moved_here;
  std::optional<Clock::time_point> shown;
  {
    auto s = engine_->state();
    if (!s->ledger.local_only.contains(path)) {
      auto fate = s->fate(path);
      auto* up = fate ? std::get_if<model::fate::Upstream>(&fate->v) : nullptr;
      if (!up) return std::nullopt;
      moved_here = *up;
      shown = s->ledger.shown(up->upstream, up->seen);
    }
  }
  if (auto meta = stat_of(engine_->local().cache_root() / path.str()); meta && S_ISREG(meta->st_mode)) return meta;
  if (!moved_here) return std::nullopt;
  // Moved here with no cache copy: the file the server still holds at the
  // source is what the path holds, with the time it shows there.
  struct ::stat meta {};
  meta.st_mode = S_IFREG | 0644;
  meta.st_size = static_cast<off_t>(moved_here->seen.size);
  meta.st_mtim.tv_sec = static_cast<time_t>(moved_here->seen.time);
  if (shown) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(shown->time_since_epoch());
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    meta.st_mtim.tv_sec = static_cast<time_t>(secs.count());
    meta.st_mtim.tv_nsec = static_cast<long>((since - secs).count());
  }
  return meta;
}

bool View::current(const RelPath& path, const Observation& remote) const {
  bool stale, local, moved_here = false;
  {
    auto s = engine_->state();
    auto it = s->ledger.observations.find(path);
    stale = it == s->ledger.observations.end() || it->second != remote;
    local = s->ledger.local_only.contains(path);
    if (!local) {
      auto fate = s->fate(path);
      moved_here = fate && std::holds_alternative<model::fate::Upstream>(fate->v);
    }
  }
  // Local content, and a file moved here (its cache copy, carried along by
  // the move), stand whatever the server holds: that file is about to be
  // replaced and must not be fetched over them. Either way only while the
  // copy is there. A copy of the server's file must be of its version, and
  // not doubted by someone else's change of the same time and size.
  if (!local && !moved_here && (stale || engine_->notices().doubted(path))) return false;
  auto meta = stat_of(engine_->local().cache_root() / path.str());
  return meta && S_ISREG(meta->st_mode);
}

bool View::untracked(const RelPath& path) const {
  auto s = engine_->state();
  return !s->ledger.observations.contains(path) && !s->ledger.local_only.contains(path);
}

namespace {

runtime::Task<void> learn_before_overwrite(std::shared_ptr<Engine> engine, RelPath path) {
  if (!View(engine).untracked(path)) co_return;
  auto stat = engine->remote()->stat(path.as_file());
  auto info = co_await std::move(stat);
  if (!info) co_return;  // not on the server, or unreachable: nothing to expect
  engine->state()->ledger.observe(path, Observation::of(*info));
}

}  // namespace

runtime::Task<void> View::overwriting(RelPath path) const { return learn_before_overwrite(engine_, std::move(path)); }

}  // namespace korvel_core::engine::view
