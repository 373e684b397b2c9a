#pragma once
// Adapter: the one object through which the mount reaches everything local:
// the sync engine (which owns the cache tree), the listing cache, the queued
// folder deletions, the extended attributes and the open-file table. One per
// mount, built at connect and shared by the mounted filesystem and the
// session; dropping the last reference stops the engine and the deletion
// flush task.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/changes.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_linux/adapter/cache_tree.hpp"
#include "korvel_linux/adapter/deletes.hpp"
#include "korvel_linux/adapter/handles.hpp"
#include "korvel_linux/adapter/xattr.hpp"
#include "korvel_linux/xattr.hpp"

namespace korvel_core::async::mutex {
class AsyncMutex;
}
namespace korvel_core::engine {
class Engine;
struct Options;
}  // namespace korvel_core::engine
namespace korvel_core::remote {
class Remote;
}

namespace korvel_linux::adapter {

using korvel_core::remote::file::FileInfo;

// The queued folder deletions and the asynchronous lock that guards them;
// shared by the adapter and its deletion flush task.
struct SharedDeletes {
  std::shared_ptr<korvel_core::async::mutex::AsyncMutex> lock;
  deletes::Deletes queue;
};

class Adapter : public std::enable_shared_from_this<Adapter> {
  struct Private {};

 public:
  // Builds the adapter over the data folder `data_dir`: the cache folder and
  // cache tree, the queued deletions (hidden in the listing cache at once),
  // the engine started on `runtime`, the attribute store, an empty handle
  // table; then prunes the cache, wakes the scheduler, asks for a pin sweep
  // and starts the deletion flush task. The first failing step's error
  // otherwise, with nothing left running. `options` go to the engine; its
  // clock also times the listing cache and the deletion queue.
  static korvel_core::Expected<std::shared_ptr<Adapter>, korvel_core::IoError> make(
      korvel_core::async::runtime::Handle runtime, std::shared_ptr<const korvel_core::remote::Remote> remote,
      const std::filesystem::path& data_dir, korvel_core::engine::Options options);
  static korvel_core::Expected<std::shared_ptr<Adapter>, korvel_core::IoError> make(
      korvel_core::async::runtime::Handle runtime, std::shared_ptr<const korvel_core::remote::Remote> remote,
      const std::filesystem::path& data_dir);

  // `xattr`: the attribute store (`xattr.json` in `data_dir`), which the
  // engine also tells of folder moves.
  Adapter(Private, std::shared_ptr<korvel_core::engine::Engine> engine, CacheTree tree,
          std::shared_ptr<SharedDeletes> deletes, std::filesystem::path data_dir,
          std::shared_ptr<korvel_linux::xattr::XattrDb> xattr);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // What the mount should believe about one path, from its parent folder's
  // listing (served from the listing cache while fresh) merged with pending
  // local work. None when absent, also when the parent does not exist on the
  // server; other listing errors are returned. The root is never found here.
  korvel_core::Expected<std::optional<FileInfo>, korvel_core::IoError> entry(const korvel_core::path::RelPath& path);

  // The per-batch callback of the remote change watch: expires the cached
  // listings the batch affects, then hands the batch to `then` (the
  // mount's kernel invalidation).
  std::function<void(korvel_core::engine::RemoteChanges)> watch(
      std::function<void(korvel_core::engine::RemoteChanges)> then) const;

  const std::shared_ptr<korvel_core::engine::Engine>& engine() const { return engine_; }
  // The adapter's copy of the cache tree; it shares the listing cache with
  // the engine's.
  const CacheTree& tree() const { return tree_; }
  korvel_linux::xattr::XattrDb& xattr() { return *xattr_; }
  // The engine's pins as the pin attribute reads and sets them.
  const xattr::Pins& pins() const { return *pins_; }
  // The extended attributes as the mount sees them: the store, and the pin
  // attribute over the engine's pins.
  xattr::Xattr attributes() { return xattr::Xattr(*xattr_, *pins_); }
  Handles& handles() { return handles_; }
  const std::shared_ptr<SharedDeletes>& deletes() const { return deletes_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The one listener through which a folder that the mount showed under
  // `from` (its rename's outcome was not known then) goes back to its old
  // name `to`: it runs `take` (the engine's take-back, with the listing
  // cache following) while no request of the mount acts on either name,
  // then moves its inode numbers and tells the kernel, and answers what
  // `take` did. Null removes it.
  using FolderReturned = std::function<bool(const korvel_core::path::RelPath& from,
                                            const korvel_core::path::RelPath& to, const std::function<bool()>& take)>;
  void on_folder_returned(FolderReturned tell);
  struct Returns;

 private:
  std::shared_ptr<korvel_core::engine::Engine> engine_;
  CacheTree tree_;
  std::filesystem::path data_dir_;
  std::shared_ptr<korvel_linux::xattr::XattrDb> xattr_;
  std::unique_ptr<const xattr::Pins> pins_;
  Handles handles_;
  std::shared_ptr<SharedDeletes> deletes_;
  std::shared_ptr<Returns> returns_;
};

}  // namespace korvel_linux::adapter
