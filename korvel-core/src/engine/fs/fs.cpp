// The engine's file operations for the mount.

#include "korvel_core/engine/fs.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <set>

#include "engine/async_names.hpp"
#include "engine/fs/folder_moves.hpp"
#include "engine/fs/follow_hook.hpp"
#include "engine/gates/gates.hpp"
#include "engine/notices.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine::fs {
namespace {
constexpr std::string_view log_target = "korvel_core::engine::fs";

runtime::Task<Expected<std::vector<remote::file::FileInfo>, remote::error::Error>> list(
    std::shared_ptr<Engine> engine, RelPath dir) {
  auto ls = engine->remote()->ls(dir.as_dir());
  co_return co_await std::move(ls);
}

runtime::Task<Expected<void, remote::error::Error>> make_dir(std::shared_ptr<Engine> engine, RelPath dir) {
  engine->notices().expect(dir);
  auto mkdir = engine->remote()->mkdir(dir.as_dir());
  auto made = co_await std::move(mkdir);
  if (!made && refused(made.error())) engine->notices().withdraw(dir);
  co_return made;
}

runtime::Task<Expected<void, remote::error::Error>> move_folder(std::shared_ptr<Engine> engine, RelPath from,
                                                               RelPath to) {
  engine->notices().expect(from);
  engine->notices().expect(to);
  auto mv = engine->remote()->mv(from.as_dir(), to.as_dir());
  auto moved = co_await std::move(mv);
  if (!moved && refused(moved.error())) {
    engine->notices().withdraw(from);
    engine->notices().withdraw(to);
  }
  co_return moved;
}

// A folder renamed onto an empty folder takes its place, as rename(2) has
// it; servers that refuse a move onto an existing folder get the empty one
// removed first. True when it was removed: there was an empty folder `to`.
// One that holds anything now (another client's files, say) is left alone
// with everything in it, and the rename fails with ENOTEMPTY.
runtime::Task<Expected<bool, IoError>> clear_empty_folder(std::shared_ptr<Engine> engine, RelPath to) {
  auto ls = engine->remote()->ls(to.as_dir());
  auto listed = co_await std::move(ls);
  if (!listed) co_return false;
  if (!listed->empty()) co_return unexpected(IoError::os(ENOTEMPTY));
  engine->notices().expect(to);
  auto rm = engine->remote()->rm(to.as_dir());
  auto removed = co_await std::move(rm);
  if (!removed) {
    if (refused(removed.error())) engine->notices().withdraw(to);
    if (!removed.error().is<remote::error::NotFound>()) co_return unexpected(IoError(removed.error()));
  }
  KLOG_INFO("removed the empty folder {}/ to rename a folder onto it", to);
  co_return true;
}

// The move is stored before the server is asked, so that a stop or a lost
// answer never leaves the journal naming the old folder while the server
// holds the new one (its pending files would go up under the old name, the
// rest would stay under the new one with older versions). The cache copy
// follows it at once: the journal, the ledger, the copy and what the mount
// shows name one folder the whole time. Whatever the server's answer, the
// move is then finished or taken back by where the folder is.
runtime::Task<Expected<void, IoError>> rename_dir(std::shared_ptr<Engine> engine, RelPath from, RelPath to) {
  // A move whose outcome is not known yet is finished or taken back later:
  // a rename of or into either of its names (or above them) would be
  // carried along, or split from what it moved.
  auto unsettled = [&] {
    auto s = engine->state();
    return folder_moves::touches_unsettled(*s, from) || folder_moves::touches_unsettled(*s, to);
  };
  if (unsettled()) {
    KLOG_WARN("{}/ -> {}/: a folder move there waits for the server to say whether it made it", from, to);
    co_return unexpected(IoError::os(EBUSY));
  }
  // Whatever the journal holds for the two folders goes out under the old
  // names first; a flush that runs into its limit is no reason to stop.
  // Only that: the kernel holds every other rename of the mount while this
  // one runs, and writers elsewhere can keep the rest of the journal busy
  // for as long as they write.
  auto flush = engine->scheduler().flush_within({from, to}, engine->rename_flush_limit());
  co_await std::move(flush);
  auto frozen = engine->freeze_shared({from, to});
  auto wait_from = engine->wait_uploads(from, true);
  co_await std::move(wait_from);
  auto wait_to = engine->wait_uploads(to, false);
  co_await std::move(wait_to);

  ledger::Seq seq = 0;
  {
    auto s = engine->state();
    if (folder_moves::touches_unsettled(*s, from) || folder_moves::touches_unsettled(*s, to)) {
      KLOG_WARN("{}/ -> {}/: a folder move there waits for the server to say whether it made it", from, to);
      co_return unexpected(IoError::os(EBUSY));
    }
    if (folder_moves::holds_rows_within(*s, to)) {
      KLOG_WARN("{}/ -> {}/: changes under the new name are not sent yet", from, to);
      co_return unexpected(IoError::os(EBUSY));
    }
    auto recorded = s->ledger.record_folder_move(from, to);
    if (!recorded) co_return unexpected(IoError::os(recorded.error().full() ? ENOSPC : EIO));
    seq = *recorded;
    folder_moves::rekey(*s, from, to);
    s->unsettled_moves.push_back(ledger::FolderMove{seq, from, to, true});
    folder_moves::publish(*engine, *s);
    s->refresh();
  }
  engine->follow_folder(from, to);
  follow_hook::run(to);
  // The copy follows before the server is asked: reads and writes from
  // here on find it where the journal names it, whatever the server says.
  if (auto followed = cache::follow_folder_move(engine->local().cache_root(), from, to, false); !followed) {
    KLOG_WARN("{}/ -> {}/: the cache copy cannot follow the folder, so it is not moved: {}", from, to,
              followed.error());
    (void)folder_moves::take_back(*engine, seq, from, to, folder_moves::Copy::stayed, false);
    co_return unexpected(std::move(followed).error());
  }
  // A move that did not happen goes back; a copy that cannot go back yet
  // leaves the move to be taken back later, and the mount shows the folder
  // under the new name until then.
  auto back = [&](IoError failed) -> Expected<void, IoError> {
    if (folder_moves::take_back(*engine, seq, from, to, folder_moves::Copy::followed, false))
      return unexpected(std::move(failed));
    folder_moves::settle_later(engine, seq, from, to, std::move(frozen), false, true);
    return {};
  };

  auto moved = co_await move_folder(engine, from, to);
  if (!moved && moved.error().is<remote::error::Api>()) {
    auto cleared = co_await clear_empty_folder(engine, to);
    if (!cleared) co_return back(std::move(cleared).error());
    if (*cleared) moved = co_await move_folder(engine, from, to);
  }
  // A folder the server never had still has local content to carry over.
  if (!moved && !moved.error().is<remote::error::NotFound>()) {
    const IoError failed(moved.error());
    // A refusal made no change; a failure on the way leaves that open.
    folder_moves::Where where = folder_moves::Where::stayed;
    if (!refused(moved.error())) where = co_await folder_moves::locate(engine, from, to);
    if (where == folder_moves::Where::stayed) co_return back(failed);
    if (where == folder_moves::Where::unknown) {
      // The move stands as stored, and the mount shows it done: every
      // write meanwhile lands in the folder under its new name, and goes
      // along if the move is taken back. Nothing under either name is sent
      // until the server says.
      KLOG_WARN("{}/ -> {}/: the server did not say whether it moved the folder ({}): the folder stays under the "
                "new name here, and nothing under either name is sent until it does",
                from, to, moved.error());
      folder_moves::settle_later(engine, seq, from, to, std::move(frozen), false, true);
      co_return Expected<void, IoError>();
    }
    KLOG_INFO("{}/ -> {}/: the server moved the folder although its answer failed: {}", from, to, moved.error());
  }
  // The freeze holds until the row goes: a save falling due in between (a
  // retry of a failed upload, say) must find the journal and the copy at
  // one name.
  auto settled = folder_moves::settle(*engine, seq, from, to, true);
  if (!settled) co_return unexpected(std::move(settled).error());
  KLOG_INFO("renamed {}/ -> {}/", from, to);
  co_return Expected<void, IoError>();
}

}  // namespace

namespace follow_hook {
namespace {
std::atomic<Hook> installed{nullptr};
}  // namespace

void set(Hook hook) { installed.store(hook, std::memory_order_release); }

void run(const RelPath& path) {
  if (Hook hook = installed.load(std::memory_order_acquire)) hook(path);
}
}  // namespace follow_hook

bool Fs::delete_(const RelPath& rel, bool dir) const {
  if (!dir) return engine_->record(model::op::Remove{rel});
  engine_->state()->plan_delete_dir(rel, engine_->ignore());
  engine_->scheduler().kick();
  KLOG_INFO("journaled rmdir {}/", rel);
  return true;
}

runtime::Task<Expected<std::vector<remote::file::FileInfo>, remote::error::Error>> Fs::ls(RelPath dir) const {
  return list(engine_, std::move(dir));
}

runtime::Task<Expected<void, remote::error::Error>> Fs::mkdir(RelPath dir) const {
  return make_dir(engine_, std::move(dir));
}

runtime::Task<Expected<void, IoError>> Fs::rename(RelPath from, RelPath to, bool dir) const {
  if (dir) return rename_dir(engine_, std::move(from), std::move(to));
  {
    // The old name of a folder whose move may still be taken back must
    // stay free for it.
    auto s = engine_->state();
    if (folder_moves::within_old_name(*s, from) || folder_moves::within_old_name(*s, to))
      return []() -> runtime::Task<Expected<void, IoError>> { co_return unexpected(IoError::os(EBUSY)); }();
  }
  const bool journaled = engine_->record(model::op::Move{std::move(from), std::move(to)});
  return [](bool journaled) -> runtime::Task<Expected<void, IoError>> {
    if (!journaled) co_return unexpected(IoError::os(ENOSPC));
    co_return Expected<void, IoError>();
  }(journaled);
}

Fs::Unsettled Fs::unsettled(const RelPath& path) const {
  Unsettled out;
  for (const auto& [from, to] : engine_->unsettled_moves()) {
    out.old_name = out.old_name || path.is_within(from);
    out.new_name = out.new_name || path.is_within(to);
  }
  return out;
}

std::vector<std::pair<RelPath, RelPath>> Fs::unsettled_moves() const { return engine_->unsettled_moves(); }

Fs::Fence Fs::fence(std::vector<RelPath> paths) const {
  return Fence(std::make_shared<gates::Frozen>(engine_->freeze(std::move(paths))));
}

std::uint64_t Fs::write_opened(const RelPath& rel) const { return engine_->state()->write_opened(rel); }

void Fs::write_closed(std::uint64_t writer) const {
  engine_->state()->write_closed(writer);
  engine_->scheduler().kick();
}

bool Fs::writing(const RelPath& rel) const { return engine_->state()->journal.writers.contains(rel); }

void Fs::released(const RelPath& rel) const {
  bool local = engine_->state()->ledger.local_only.contains(rel);
  if (local) engine_->scheduler().kick();
}

void Fs::written_over_newer(const RelPath& rel) const {
  KLOG_INFO("{}: written through a handle opened on an older copy; its save compares content", rel);
  engine_->notices().doubt({rel});
}

}  // namespace korvel_core::engine::fs
