// The engine's cache control: pins, the keep list and eviction.

#include "korvel_core/engine/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "engine/cache/sweep.hpp"
#include "engine/gates/gates.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"

namespace korvel_core::engine::cache {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::cache";

namespace fs = std::filesystem;

IoError io_error(const std::error_code& ec) { return IoError::os(ec.value() ? ec.value() : EIO); }

// The keep list as a sorted set of normalised path texts, so that each
// cache entry is judged with a few lookups instead of a pass over the list.
class Kept {
 public:
  explicit Kept(const std::vector<fs::path>& keep) {
    for (const auto& p : keep) paths_.insert(text(p));
  }
  static std::string text(const fs::path& p) {
    std::string s = p.lexically_normal().generic_string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  // `p` equals a kept path or lies below one.
  bool covers(const std::string& p) const {
    for (std::string cur = p;;) {
      if (paths_.contains(cur)) return true;
      auto slash = cur.rfind('/');
      if (slash == std::string::npos || slash == 0) return false;
      cur.resize(slash);
    }
  }
  // Some kept path lies below `p`.
  bool leads_to(const std::string& p) const {
    std::string prefix = p == "/" ? p : p + "/";
    auto it = paths_.lower_bound(prefix);
    return it != paths_.end() && it->compare(0, prefix.size(), prefix) == 0;
  }

 private:
  std::set<std::string> paths_;
};

// With `readers`, every entry is tested and removed under their lock, one at
// a time, and folders are emptied before they go: a download that enters its
// part file meanwhile either comes first and is spared, or comes after the
// removal and makes its file and folders afresh.
Expected<void, IoError> prune(const fs::path& folder, const Kept& kept, gates::Readers* readers) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return unexpected(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(io_error(ec));
    const fs::path& entry = it->path();
    const std::string text = Kept::text(entry);
    if (kept.covers(text)) continue;
    auto status = it->symlink_status(ec);
    if (ec) return unexpected(io_error(ec));
    if (status.type() == fs::file_type::directory) {
      if (kept.leads_to(text)) {
        if (auto r = prune(entry, kept, readers); !r) return r;
      } else if (readers) {
        if (auto r = prune(entry, kept, readers); !r) return r;
        std::lock_guard g(readers->mutex);
        // Not empty: something came meanwhile that this prune did not see.
        if (!gates::spared(*readers, entry, true) && ::rmdir(entry.c_str()) != 0 && errno != ENOTEMPTY &&
            errno != EEXIST && errno != ENOENT)
          return unexpected(IoError::os(errno));
      } else {
        fs::remove_all(entry, ec);
        if (ec) return unexpected(io_error(ec));
      }
    } else if (readers) {
      std::lock_guard g(readers->mutex);
      if (!gates::spared(*readers, entry, false)) fs::remove(entry, ec);
      if (ec) return unexpected(io_error(ec));
    } else {
      fs::remove(entry, ec);
      if (ec) return unexpected(io_error(ec));
    }
  }
  if (ec) return unexpected(io_error(ec));
  return {};
}

bool pinned_in(const std::set<RelPath>& pins, const RelPath& rel) {
  if (pins.contains(rel) || pins.contains(RelPath())) return true;
  for (RelPath a = rel.parent_or_root(); !a.is_root(); a = a.parent_or_root())
    if (pins.contains(a)) return true;
  return false;
}

}  // namespace

Expected<void, IoError> prune_dir(const fs::path& folder, const std::vector<fs::path>& keep) {
  return prune(folder, Kept(keep), nullptr);
}

bool holds_files(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (it->symlink_status(ec).type() != fs::file_type::directory || ec) return true;
  }
  return static_cast<bool>(ec);
}

void Cache::pin(const RelPath& rel) const {
  engine_->state()->ledger.pin_set(rel);
  KLOG_INFO("pinned {}", rel);
  engine_->scheduler().sweep();
}

void Cache::unpin(const RelPath& rel) const {
  engine_->state()->ledger.pin_clear(rel);
  // Only the downloads the sweep started for pins: a download an
  // application asked for or joined goes on, or its reads would fail.
  sweep::cancel_own_downloads(*engine_, rel);
  const auto keep_list = keep();
  const fs::path copy = engine_->local().cache_root() / rel.str();
  std::error_code ec;
  auto status = fs::symlink_status(copy, ec);
  Expected<void, IoError> done;
  if (!ec && status.type() == fs::file_type::directory) {
    // The part files of downloads that are running or starting stay:
    // removing one would fail the download, and the reads of an application
    // waiting on it. Cancelled ones remove their own as they end.
    done = prune(copy, Kept(keep_list), &engine_->transfers().readers);
  } else if (!ec && status.type() == fs::file_type::regular) {
    if (!Kept(keep_list).covers(Kept::text(copy))) {
      fs::remove(copy, ec);
      if (ec) done = unexpected(io_error(ec));
    }
  }
  if (!done) KLOG_DEBUG("unpin {}: {}", rel, done.error());
  KLOG_INFO("unpinned {}", rel);
}

bool Cache::pinned(const RelPath& rel) const { return pinned_in(engine_->state()->ledger.pins, rel); }

std::vector<fs::path> Cache::keep() const {
  std::set<RelPath> paths;
  {
    auto s = engine_->state();
    paths = s->owed();
    paths.insert(s->ledger.pins.begin(), s->ledger.pins.end());
    // Unsent edits still in the debounce, or held by an open writer, are in
    // no plan yet: only the local-only set knows them.
    paths.insert(s->ledger.local_only.begin(), s->ledger.local_only.end());
    // A file open for writing keeps the copy its descriptors write into,
    // written yet or not.
    for (const auto& [p, n] : s->journal.writers) paths.insert(p);
  }
  // A folder being moved, or whose move is not known to be done yet, has
  // its cache copy moved between its two names at any moment, and the
  // journal's rows with it: both names keep everything meanwhile.
  for (auto& p : engine_->frozen_paths()) paths.insert(std::move(p));
  const auto& root = engine_->local().cache_root();
  std::vector<fs::path> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.is_root() ? root : root / p.str());
  return out;
}

// A change is journaled before its bytes reach the cache copy, so a stop in
// between can leave a written path without a copy at all: a new file whose
// creation, or an emptying open (O_TRUNC) of a file never fetched, was cut.
// Either way the acknowledged content is empty. Without a copy the path's
// upload would find nothing and take the file for moved away, while its
// other plans (the removal of a file moved there, say) went ahead, and the
// content would be lost on both sides.
void make_cut_files(const fs::path& folder, const std::set<RelPath>& written) {
  for (const auto& p : written) {
    if (p.is_root()) continue;
    const fs::path copy = folder / p.str();
    std::error_code ec;
    if (fs::symlink_status(copy, ec).type() != fs::file_type::not_found) continue;
    fs::create_directories(copy.parent_path(), ec);
    if (!Fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644))) {
      KLOG_ERROR("{} was written but has no cache copy, and none can be made: {}", p, std::strerror(errno));
      continue;
    }
    KLOG_WARN("{} was written but its file was never made (the last run stopped in between): kept empty", p);
  }
}

namespace {

// Moves what `source` holds into the folder `target`, folder by folder,
// and removes the folders it empties. A file at the target of a name the
// source holds too is replaced with `over`; else both stay and `clashed`
// is set.
Expected<void, IoError> merge_into(const fs::path& source, const fs::path& target, bool over, bool& clashed) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return unexpected(io_error(ec));
  bool kept = false;
  for (const auto& entry : entries) {
    const fs::path there = target / entry.filename();
    const auto theirs = fs::symlink_status(there, ec).type();
    if (theirs != fs::file_type::not_found) {
      const bool folders =
          theirs == fs::file_type::directory && fs::symlink_status(entry, ec).type() == fs::file_type::directory;
      if (folders) {
        if (auto merged = merge_into(entry, there, over, clashed); !merged) return merged;
        kept = kept || fs::exists(entry, ec);
        continue;
      }
      if (!over) {
        clashed = true;
        kept = true;
        continue;
      }
      fs::remove_all(there, ec);
      if (ec) return unexpected(io_error(ec));
    }
    fs::rename(entry, there, ec);
    if (ec) return unexpected(io_error(ec));
  }
  if (!kept) fs::remove(source, ec);
  return {};
}

}  // namespace

Expected<void, IoError> follow_folder_move(const fs::path& folder, const RelPath& from, const RelPath& to, bool cut,
                                           bool over) {
  if (from.is_root() || to.is_root()) return unexpected(IoError::os(EINVAL));
  const fs::path source = folder / from.str(), target = folder / to.str();
  auto there = [](const fs::path& p) {
    std::error_code unknown;
    return fs::symlink_status(p, unknown).type() != fs::file_type::not_found;
  };
  const bool moving = there(source);
  if (cut && !moving) return {};
  std::error_code ec;
  if (there(target)) {
    if (cut && !fs::is_empty(target, ec)) {
      // The copy went part of the way before (or a file was fetched under
      // the new name meanwhile): what is not there yet joins it.
      bool clashed = false;
      auto merged = merge_into(source, target, over, clashed);
      if (!merged) return merged;
      if (clashed) {
        KLOG_WARN("{}/ -> {}/: the cache copies of both folders hold files of the same names; both are kept", from,
                  to);
        return unexpected(IoError::os(ENOTEMPTY));
      }
      KLOG_WARN("{}/ -> {}/: the folder's cache copy joined the one under the new name", from, to);
      return {};
    }
    fs::remove_all(target, ec);
    if (ec) return unexpected(io_error(ec));
  }
  if (!moving) return {};
  fs::create_directories(target.parent_path(), ec);
  if (ec) return unexpected(io_error(ec));
  fs::rename(source, target, ec);
  if (ec) return unexpected(io_error(ec));
  if (cut)
    KLOG_WARN("{}/ -> {}/: the last run stopped before the folder's cache copy followed it: moved now", from, to);
  return {};
}

// A move is journaled before its cache copy moves (and before the copy it
// replaces goes), so a stop in between leaves the moved content under its
// old name while the journal, and the view, say it is under the new one: the
// new name then shows the file it replaced, or an empty file made for its
// marker, and the moved content is pruned. The call was cut, so either
// outcome is the user's; the journal's is finished here. Only a move that
// is the last change of both its names, of a source nothing wrote since (a
// new file of that name is marked), whose copy is still there: a copy there
// after a finished move could be nothing but such a new file.
void finish_cut_moves(const fs::path& folder, const std::vector<model::Operation>& pending,
                      const std::set<RelPath>& written) {
  // From the newest back, so each move knows the names changed after it in
  // one pass, however long the journal.
  std::set<RelPath> changed_later;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const auto* move = std::get_if<model::op::Move>(&it->v);
    if (!move) {
      std::visit(overloaded{[](const model::op::Move&) {},
                            [&](const auto& other) { changed_later.insert(other.path); }},
                 it->v);
      continue;
    }
    const bool last = !changed_later.contains(move->from) && !changed_later.contains(move->to);
    changed_later.insert(move->from);
    changed_later.insert(move->to);
    if (!last || move->from.is_root() || move->to.is_root() || written.contains(move->from)) continue;
    const fs::path from = folder / move->from.str(), to = folder / move->to.str();
    std::error_code ec;
    if (fs::symlink_status(from, ec).type() != fs::file_type::regular) continue;
    fs::create_directories(to.parent_path(), ec);
    fs::rename(from, to, ec);
    if (ec) {
      KLOG_ERROR("{} -> {}: the move's cache copy cannot follow it: {}", move->from, move->to, ec.message());
      continue;
    }
    KLOG_WARN("{} -> {}: the last run stopped before the move's cache copy followed it: moved now", move->from,
              move->to);
  }
}

Expected<void, IoError> Cache::evict(const fs::path& folder) const {
  bool unreadable, created, unread;
  {
    auto s = engine_->state();
    unread = s->ledger.left_unread();
    unreadable = std::exchange(s->ledger.unreadable, false);
    created = std::exchange(s->ledger.created, false);
  }
  if (unread) {
    // The pins, plans and local-only paths in the ledger file are unknown to
    // this run: pruning by their seeming absence would lose unsent edits.
    KLOG_WARN("the ledger was left unread; the cache stays as it is");
    return {};
  }
  if (!unreadable && !created) return prune_dir(folder, keep());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  fs::path base = folder;
  while (!base.empty() && !base.has_filename() && base.has_parent_path() && base != base.parent_path())
    base = base.parent_path();
  const fs::path aside =
      base.parent_path() / fmt::format("{}.{}-{}", base.filename().string(),
                                       unreadable ? "unreadable" : "orphaned", secs < 0 ? 0 : secs);
  if (unreadable) {
    KLOG_ERROR("the ledger was unreadable; moving the cache to {} instead of pruning it", aside.string());
  } else {
    // The ledger file went missing (deleted, or the data folder restored
    // without it): the cache's files may hold edits never sent, which only
    // a journal could tell apart from copies of the server's files.
    KLOG_WARN(
        "the ledger was created afresh beside a cache holding files; moving the cache to {} instead of "
        "pruning it",
        aside.string());
  }
  std::error_code ec;
  fs::rename(folder, aside, ec);
  if (ec) return unexpected(io_error(ec));
  // The new folder takes the mode of the old one: a cache folder kept from
  // other local users must not come back open to them.
  fs::create_directory(folder, aside, ec);
  if (ec) return unexpected(io_error(ec));
  return {};
}

}  // namespace korvel_core::engine::cache
