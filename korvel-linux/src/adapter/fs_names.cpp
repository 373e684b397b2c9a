// The adapter's namespace changes: creating files and folders, deleting,
// renaming, and the check every new name passes first. Each keeps four
// things in step: the engine's journal, the cache copy, the cached listings
// with their tombstones, and the extended attributes.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/adapter/io_hook.hpp"
#include "korvel_linux/adapter/utils.hpp"

namespace korvel_linux::adapter::fs {
namespace {

constexpr std::string_view log_target = "korvel_linux::adapter::fs";

namespace stdfs = std::filesystem;
using korvel_core::unexpected;

IoError os_error(const std::error_code& ec) { return IoError::os(ec.value()); }

Expected<void, IoError> make_parents(const stdfs::path& copy) {
  std::error_code ec;
  stdfs::create_directories(copy.parent_path(), ec);
  if (ec) return unexpected(os_error(ec));
  return {};
}

// The kind of `path` when the merged listing does not show it. A rename
// must not guess: the engine journals a file move but moves a folder on the
// server at once and re-keys everything below it, so a folder taken for a
// file would leave its pending work under the old name. The cache copy
// answers when there is one; else the server's own listing of the parent,
// asked afresh (the cached one may predate the name); else, with the server
// out of reach, what the ledger remembers. Nothing knowing the path at all
// means it is not there.
Expected<bool, IoError> kind_on_miss(Adapter& adapter, const RelPath& path) {
  auto copy = adapter.tree().copy_of(path);
  if (!copy) return unexpected(std::move(copy).error());
  std::error_code ec;
  const auto status = stdfs::symlink_status(*copy, ec);
  if (status.type() == stdfs::file_type::directory) return true;
  if (status.type() == stdfs::file_type::regular) return false;

  const auto& engine = adapter.engine();
  const RelPath parent = path.parent_or_root();
  auto listed = engine->block_on(korvel_core::engine::fs::Fs(engine).ls(parent));
  if (!listed) return unexpected(std::move(listed).error());
  if (*listed) {
    // What the server showed is learnt as any listing's is, so a file move
    // journaled next knows the version it moves.
    korvel_core::engine::view::View(engine).note(parent, **listed);
    for (const FileInfo& child : **listed)
      if (child.name == path.name()) return child.is_dir;
    return unexpected(IoError::not_found());
  }
  const auto& failure = listed->error();
  if (failure.is<korvel_core::remote::error::NotFound>()) return unexpected(IoError::not_found());
  KLOG_DEBUG("rename: {} unlisted and {} unreachable ({}), asking the ledger", path, parent, failure);
  for (const FileInfo& child : korvel_core::engine::view::View(engine).remembered(parent))
    if (child.name == path.name()) return child.is_dir;
  return unexpected(IoError::not_found());
}

}  // namespace

Expected<void, IoError> Fs::prepare_create(const RelPath& path, bool folder) const {
  const auto& engine = adapter_->engine();
  // A folder move the server has not confirmed may still be taken back to
  // its old name, which must stay free for it; and a folder made at once on
  // the server under its new name may land where the folder is not.
  const auto unsettled = korvel_core::engine::fs::Fs(engine).unsettled(path);
  if (unsettled.old_name || (folder && unsettled.new_name)) {
    KLOG_DEBUG("{}: a folder move there is not known to be done yet", path);
    return unexpected(IoError::os(EBUSY));
  }
  // The folders whose journaled work must reach the server before the new
  // name does.
  std::vector<RelPath> ahead;
  {
    SharedDeletes& deletes = *adapter_->deletes();
    auto guard = deletes.lock->lock();
    for (const RelPath& dir : deletes.queue.dirs())
      if (path.is_within(dir)) ahead.push_back(dir);
    // Every queued deletion goes to the engine now, related or not, so the
    // journal keeps deletions and creations in the order they were made: a
    // folder removal journaled after this creation would take a new name
    // inside that folder along with it.
    auto journaled = deletes.queue.flush(
        [&](const RelPath& dir) { korvel_core::engine::fs::Fs(engine).delete_(dir, true); });
    if (!journaled) return journaled;
  }
  // A folder of this name deleted locally: its removal, and whatever its
  // subtree still has to send, must reach the server before anything new is
  // made in its place. A folder is made on the server at once, not
  // journaled: whatever is journaled at its path (a file's removal, a move
  // away, an upload) goes first, or the server would find the file still
  // there, and the pending removal would hide the new folder meanwhile.
  const bool replaced =
      !path.is_root() && adapter_->tree().listings().tombstone(path.parent_or_root(), path.name()).value_or(false);
  if (replaced || folder) ahead.push_back(path);
  if (ahead.empty() || !engine->busy_within(ahead)) return {};

  // Only that work: uploads elsewhere, however slow, do not hold it up.
  auto flushed = engine->block_on(engine->scheduler().flush_within(ahead, create_flush_limit_));
  if (!flushed) return flushed;
  if (engine->busy_within(ahead)) {
    KLOG_DEBUG("{}: work at its name still pending ahead of it", path);
    return unexpected(IoError::os(EAGAIN));
  }
  return {};
}

Expected<void, IoError> Fs::create(const RelPath& path) const {
  if (path.is_root()) return unexpected(IoError::os(EEXIST));
  auto ready = prepare_create(path, false);
  if (!ready) return ready;
  auto copy = adapter_->tree().copy_of(path);
  if (!copy) return unexpected(std::move(copy).error());
  auto parents = make_parents(*copy);
  if (!parents) return parents;

  // The copy is made before the creation is journaled: a name the cache
  // folder cannot hold must fail here, not be replayed for ever.
  const int fd = ::open(copy->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(IoError::os(errno));
  ::close(fd);
  if (!adapter_->engine()->record(korvel_core::model::op::Create{path})) {
    std::error_code ec;
    stdfs::remove(*copy, ec);
    return unexpected(IoError::with_text(ENOSPC, "the sync journal cannot record the change"));
  }
  adapter_->tree().created(path);
  return {};
}

Expected<void, IoError> Fs::mkdir(const RelPath& path) const {
  if (path.is_root()) return unexpected(IoError::os(EEXIST));
  auto ready = prepare_create(path, true);
  if (!ready) return ready;
  const auto& engine = adapter_->engine();
  auto made = engine->block_on(korvel_core::engine::fs::Fs(engine).mkdir(path));
  if (!made) return unexpected(std::move(made).error());
  if (!*made) return unexpected(IoError(std::move(*made).error()));
  adapter_->tree().listings().made(path);
  return {};
}

Expected<void, IoError> Fs::rmdir(const RelPath& path) const {
  auto listed = ls(path);
  if (listed) {
    if (!listed->empty()) return unexpected(IoError::os(ENOTEMPTY));
  } else if (listed.error().kind() != IoError::Kind::NotFound) {
    return unexpected(std::move(listed).error());
  }
  return delete_(path, true);
}

Expected<void, IoError> Fs::delete_(const RelPath& path, bool dir) const {
  // The root's cache copy is the whole cache folder.
  if (path.is_root()) return unexpected(IoError::os(EBUSY));
  const auto& engine = adapter_->engine();
  auto copy = adapter_->tree().copy_of(path);
  if (!copy) return unexpected(std::move(copy).error());
  {
    SharedDeletes& deletes = *adapter_->deletes();
    auto guard = deletes.lock->lock();
    if (dir && korvel_core::engine::fs::Fs(engine).unsettled(path).new_name) {
      // Journaled at once: the journal's rows follow the folder if its move
      // is taken back, while a queued removal would name where it was.
      korvel_core::engine::fs::Fs(engine).delete_(path, true);
    } else if (dir) {
      auto queued = deletes.queue.push(path);
      if (!queued) return queued;
    } else if (!korvel_core::engine::fs::Fs(engine).delete_(path, false)) {
      return unexpected(IoError::with_text(ENOSPC, "the sync journal cannot record the change"));
    }
    deletes.queue.touch();
  }
  auto removed = utils::remove_path(*copy);
  if (!removed) return removed;
  adapter_->xattr().forget(path);
  adapter_->tree().invalidate(path);
  adapter_->tree().drop(path.parent_or_root(), path.name(), dir);
  return {};
}

Expected<void, IoError> Fs::rename(const RelPath& from, const RelPath& to) const {
  if (from.is_root() || to.is_root()) return unexpected(IoError::os(EBUSY));
  if (from == to) return {};
  // The kernel refuses this before asking; a caller that did not would have
  // the folder's cache copy moved into itself.
  if (to.is_descendant_of(from)) return unexpected(IoError::os(EINVAL));
  auto ready = prepare_create(to, false);
  if (!ready) return ready;

  auto seen = attr(from);
  if (!seen) return unexpected(std::move(seen).error());
  bool dir = false;
  if (*seen) {
    dir = (*seen)->dir;
  } else {
    auto kind = kind_on_miss(*adapter_, from);
    if (!kind) return unexpected(std::move(kind).error());
    dir = *kind;
  }

  // A folder takes the place of an empty folder only: the target's cache
  // subtree goes with the move, unsent files included.
  if (dir) {
    auto target = attr(to);
    if (!target) return unexpected(std::move(target).error());
    if (*target && (*target)->dir) {
      auto children = ls(to);
      if (children && !children->empty()) return unexpected(IoError::os(ENOTEMPTY));
      if (!children && children.error().kind() != IoError::Kind::NotFound)
        return unexpected(std::move(children).error());
    }
  }

  // Both cache copies are named before anything is journaled: a name the
  // cache folder cannot hold must fail here, not in a replay.
  auto from_copy = adapter_->tree().copy_of(from);
  if (!from_copy) return unexpected(std::move(from_copy).error());
  auto to_copy = adapter_->tree().copy_of(to);
  if (!to_copy) return unexpected(std::move(to_copy).error());

  const auto& engine = adapter_->engine();
  // A file's move is journaled before its copy follows. Until the copy is
  // in place, neither name's plans go out: the plan made of the move would
  // find no copy, be dropped as moved away, and the copy landing after it
  // would be sent by nothing (and pruned at the next start).
  std::optional<korvel_core::engine::fs::Fs::Fence> fence;
  if (!dir) fence.emplace(korvel_core::engine::fs::Fs(engine).fence({from, to}));
  auto renamed = engine->block_on(korvel_core::engine::fs::Fs(engine).rename(from, to, dir));
  if (!renamed) return renamed;
  if (!dir) io_hook::run(to);

  // A folder's copy has followed it already: the engine moves it, with
  // the journal, before it lets any plan under either name go out.
  if (!dir) {
    std::error_code ec;
    const bool has_copy = stdfs::symlink_status(*from_copy, ec).type() != stdfs::file_type::not_found && !ec;
    if (has_copy) {
      auto parents = make_parents(*to_copy);
      if (!parents) return parents;
    }
    // A file's copy takes the target's place in one step: an upload of the
    // target opening it meanwhile finds the old copy or the new one, never
    // nothing. The target's old copy goes even when the source has none to
    // take its place: left behind, it would be served as the new content
    // until the move replays. So does one that rename(2) cannot replace.
    bool placed = false;
    if (has_copy) {
      stdfs::rename(*from_copy, *to_copy, ec);
      placed = !ec;
      ec.clear();
    }
    if (!placed) {
      auto cleared = utils::remove_path(*to_copy);
      if (!cleared) return cleared;
      if (has_copy) {
        stdfs::rename(*from_copy, *to_copy, ec);
        if (ec) return unexpected(os_error(ec));
      }
    }
  }

  // A folder's attributes moved when the engine stored its move.
  if (!dir) adapter_->xattr().remap(from, to);
  if (dir) {
    // What is kept of the folder and of every folder below it now stands for
    // the new names: listings served without the server's answer must still
    // show folders made in it, which no ledger knows while they are empty.
    // The old names list what has moved away, the new ones the empty folder
    // this one replaced; served while fresh, they would show the moved files
    // at the old names and hide them at the new ones.
    adapter_->tree().listings().moved(from, to);
    // The server has moved it already: a listing of the old parent stored
    // before, or fetched before now, must not show it there, and nor must
    // one of the new parent leave it out.
    adapter_->tree().removed(from);
    adapter_->tree().listings().made(to);
  }
  adapter_->tree().created(to);
  adapter_->tree().invalidate(from.parent_or_root());
  adapter_->tree().invalidate(to.parent_or_root());
  return {};
}

}  // namespace korvel_linux::adapter::fs
