// The mount's filesystem object: its shared state, its operations table and
// the kernel step of the remote change watch.

#include "korvel_linux/wire/mount_fs.hpp"

#include <unistd.h>

#include "handlers.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/cache_tree.hpp"

namespace korvel_linux::wire {

MountFs::MountFs(std::shared_ptr<adapter::Adapter> adapter, std::size_t threads)
    : wire_(std::make_shared<Wire>(std::move(adapter), ::getuid(), ::getgid())),
      pool_(std::make_shared<WorkPool>(threads)) {
  wire_->adapter()->on_folder_returned([wire = std::weak_ptr<Wire>(wire_)](
                                           const RelPath& from, const RelPath& to, const std::function<bool()>& take) {
    if (auto w = wire.lock()) return w->folder_returned(from, to, take);
    return take();
  });
}

void MountFs::invalidate(Wire& wire, Notifier& notifier, const korvel_core::engine::RemoteChanges& changes) {
  auto batch = wire.with_table([&](const InodeTable& table) { return collect(table, changes); });
  notifier.post(std::move(batch));
}

void MountFs::landed(Wire& wire, Notifier& notifier, const RelPath& path) {
  auto ino = wire.known(path);
  if (!ino) return;
  // A landing the kernel holds nothing against (it dropped all it had of
  // the inode when the fetch's open asked, and has been served this very
  // file since) is not told: the notice would only risk crossing the
  // kernel's question for the size, whose answer it then drops.
  if (auto copy = wire.adapter()->tree().copy_of(path)) {
    if (const auto id = identity(*copy);
        id && !wire.landings().landed(*ino, *spot_of(id), static_cast<std::uint64_t>(id->size)))
      return;
  }
  notifier.post(Invalidations{{*ino}, {}});
}

korvel_core::engine::Watch MountFs::watch(std::shared_ptr<Notifier> notifier) const {
  const auto& adapter = wire_->adapter();
  const auto& engine = adapter->engine();
  auto then = [wire = wire_, notifier = std::move(notifier)](korvel_core::engine::RemoteChanges changes) {
    invalidate(*wire, *notifier, changes);
  };
  return korvel_core::engine::Watch(engine->runtime(), engine->remote(), adapter->watch(std::move(then)));
}

const fuse_lowlevel_ops& MountFs::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = handlers::init;
    o.lookup = handlers::lookup;
    o.forget = handlers::forget;
    o.forget_multi = handlers::forget_multi;
    o.getattr = handlers::getattr;
    o.setattr = handlers::setattr;
    o.mkdir = handlers::mkdir;
    o.unlink = handlers::unlink;
    o.rmdir = handlers::rmdir;
    o.rename = handlers::rename;
    o.link = handlers::link;
    o.symlink = handlers::symlink;
    o.opendir = handlers::opendir;
    o.readdir = handlers::readdir;
    o.releasedir = handlers::releasedir;
    o.statfs = handlers::statfs;
    o.open = handlers::open;
    o.read = handlers::read;
    o.write = handlers::write;
    o.create = handlers::create;
    o.mknod = handlers::mknod;
    o.flush = handlers::flush;
    o.fsync = handlers::fsync;
    o.release = handlers::release;
    o.getxattr = handlers::getxattr;
    o.setxattr = handlers::setxattr;
    o.listxattr = handlers::listxattr;
    o.removexattr = handlers::removexattr;
    return o;
  }();
  return ops;
}

}  // namespace korvel_linux::wire
