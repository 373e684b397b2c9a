// The adapter's construction, its lookups of single paths and the listing
// side of the remote change watch.

#include "korvel_linux/adapter/adapter.hpp"

#include <algorithm>
#include <mutex>

#include "flush_task.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/adapter/local.hpp"
#include "korvel_linux/adapter/memory.hpp"
#include "korvel_linux/adapter/pins.hpp"

namespace korvel_linux::adapter {
namespace {

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;

}  // namespace

struct Adapter::Returns {
  std::mutex mutex;
  FolderReturned tell;
};

korvel_core::Expected<std::shared_ptr<Adapter>, IoError> Adapter::make(
    async::runtime::Handle runtime, std::shared_ptr<const korvel_core::remote::Remote> remote,
    const std::filesystem::path& data_dir) {
  return make(runtime, std::move(remote), data_dir, engine::Options{});
}

korvel_core::Expected<std::shared_ptr<Adapter>, IoError> Adapter::make(
    async::runtime::Handle runtime, std::shared_ptr<const korvel_core::remote::Remote> remote,
    const std::filesystem::path& data_dir, engine::Options options) {
  if (!options.clock) options.clock = async::clock::steady();
  // Listings of any size pass through the adapter for as long as it runs.
  memory::keep_heaps_small();
  // The listing cache and the deletion queue keep time by the engine's clock.
  auto local = open_local(data_dir, options.clock);
  if (!local) return korvel_core::unexpected(std::move(local).error());

  // Before the engine: a start follows the folder moves the last run left
  // unsettled with the attributes too.
  std::shared_ptr<korvel_linux::xattr::XattrDb> xattr =
      korvel_linux::xattr::XattrDb::open_shared(data_dir / korvel_linux::xattr::file_name);
  options.on_folder_move = [xattr](const RelPath& from, const RelPath& to) { xattr->follow(from, to); };
  // The engine owns one copy of the cache tree; the adapter keeps another,
  // which shares the listing cache.
  CacheTree tree = local->tree;
  // A folder taken back after the mount showed it under its new name: what
  // is kept of its listings goes back with it, its new name leaves its
  // parent and its old one is listed there again; the mount's inode table
  // and the kernel around that.
  auto returns = std::make_shared<Returns>();
  options.on_folder_returned = [tree, returns](const RelPath& from, const RelPath& to,
                                               const std::function<bool()>& take) {
    auto taken = [&] {
      if (!take()) return false;
      tree.listings().moved(from, to);
      tree.removed(from);
      tree.listings().made(to);
      tree.invalidate(from.parent_or_root());
      tree.invalidate(to.parent_or_root());
      return true;
    };
    FolderReturned tell;
    {
      std::lock_guard lock(returns->mutex);
      tell = returns->tell;
    }
    return tell ? tell(from, to, taken) : taken();
  };
  auto eng = engine::Engine::spin_up(runtime, std::move(remote), std::make_unique<CacheTree>(std::move(local->tree)),
                                     std::move(options));
  auto deletes = std::make_shared<SharedDeletes>(
      SharedDeletes{std::make_shared<async::mutex::AsyncMutex>(), std::move(local->deletes)});
  auto adapter = std::make_shared<Adapter>(Private{}, eng, std::move(tree), deletes, data_dir, std::move(xattr));
  adapter->returns_ = std::move(returns);

  // On failure the adapter, and with it the engine, goes here: the
  // scheduler task ends with the engine and the flush task never started.
  auto evicted = engine::cache::Cache(eng).evict(adapter->tree().cache_root());
  if (!evicted) return korvel_core::unexpected(std::move(evicted).error());

  eng->scheduler().kick();
  eng->scheduler().sweep();
  spawn_flush_task(runtime, eng, std::move(deletes));
  return adapter;
}

Adapter::Adapter(Private, std::shared_ptr<engine::Engine> engine, CacheTree tree,
                 std::shared_ptr<SharedDeletes> deletes, std::filesystem::path data_dir,
                 std::shared_ptr<korvel_linux::xattr::XattrDb> xattr)
    : engine_(std::move(engine)),
      tree_(std::move(tree)),
      data_dir_(std::move(data_dir)),
      xattr_(std::move(xattr)),
      pins_(std::make_unique<pins::EnginePins>(engine_)),
      deletes_(std::move(deletes)) {}

Adapter::~Adapter() = default;

void Adapter::on_folder_returned(FolderReturned tell) {
  if (!returns_) return;
  std::lock_guard lock(returns_->mutex);
  returns_->tell = std::move(tell);
}

korvel_core::Expected<std::optional<FileInfo>, IoError> Adapter::entry(const RelPath& path) {
  return fs::Fs(shared_from_this()).child(path);
}

std::function<void(engine::RemoteChanges)> Adapter::watch(std::function<void(engine::RemoteChanges)> then) const {
  return [tree = tree_, engine = engine_, then = std::move(then)](engine::RemoteChanges changes) {
    // Doubts first: the listings fetched after the invalidation must find them.
    engine->heard(changes);
    tree.listings().invalidate_where([&](const RelPath& dir) { return changes.affects(dir); });
    if (then) then(std::move(changes));
  };
}

}  // namespace korvel_linux::adapter
