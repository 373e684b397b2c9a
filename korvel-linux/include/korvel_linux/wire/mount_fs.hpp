#pragma once
// MountFs: the filesystem object a FUSE session serves. Each handler turns
// the kernel's numbers and names into paths, does the quick checks on the
// request thread, and hands anything that may touch the disk, the engine or
// the network to the mount's own work pool, which answers the request once
// the adapter is done. Copies share one Wire and one pool.
//
// Every request is answered exactly once: work that ends without an answer
// (or by an exception) answers EIO, and no exception reaches the FUSE
// library.

#include <cstddef>
#include <memory>

#include "korvel_core/engine/watch.hpp"
#include "korvel_linux/wire/notifier.hpp"
#include "korvel_linux/wire/pool.hpp"
#include "korvel_linux/wire/wire.hpp"

struct fuse_lowlevel_ops;

namespace korvel_linux::wire {

class MountFs {
 public:
  // Request threads of a mount's pool unless told otherwise: enough for many
  // opens waiting on downloads without starving the quick requests.
  static constexpr std::size_t default_threads = 16;

  // Over the adapter, with the process's real user and group ids.
  explicit MountFs(std::shared_ptr<adapter::Adapter> adapter, std::size_t threads = default_threads);

  const std::shared_ptr<Wire>& wire() const { return wire_; }
  const std::shared_ptr<WorkPool>& pool() const { return pool_; }

  // Starts the remote change watch on the engine's runtime: each batch
  // expires the adapter's cached listings, then the kernel's numbers and
  // entries it affects are collected under the table's lock and handed to
  // `notifier`.
  korvel_core::engine::Watch watch(std::shared_ptr<Notifier> notifier) const;
  // The kernel half of the watch callback, for the session and for tests.
  static void invalidate(Wire& wire, Notifier& notifier, const korvel_core::engine::RemoteChanges& changes);
  // The kernel step after a download put a new cache copy of `path` in
  // place: the kernel's pages of the file, if it holds any, are the old
  // copy's bytes and go (from the notifier's thread, never waiting here).
  static void landed(Wire& wire, Notifier& notifier, const korvel_core::path::RelPath& path);

  // The handlers; the session's user data must be a MountFs*.
  static const fuse_lowlevel_ops& operations();

 private:
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<WorkPool> pool_;
};

}  // namespace korvel_linux::wire
