#pragma once
// Wire: the state every FUSE handler and every piece of request work
// shares: the adapter, the inode table, the open folder snapshots and the
// file handles open on each inode. Held by reference counting; a piece of
// work keeps its own reference until it has replied.
//
// The inode table, the snapshots and the open handles sit behind locks that
// are never held together, each only for its own short piece of work; a
// request naming its paths through renames() reads the inode table under
// that object's lock.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_linux/wire/contents.hpp"
#include "korvel_linux/wire/landings.hpp"
#include "korvel_linux/wire/in_flight.hpp"
#include "korvel_linux/wire/inodes.hpp"
#include "korvel_linux/wire/renames.hpp"

namespace korvel_linux::adapter {
class Adapter;
}

namespace korvel_linux::wire {

// One entry of an opened folder, as readdir serves it. Its name is ended by
// a NUL byte just past the view.
struct DirEntry {
  std::uint64_t ino;
  bool dir;
  std::string_view name;
};

// The entries of an opened folder, kept while it is open: a folder of
// 100,000 files keeps as many. Each entry's number and kind sit in one
// array and its name in one buffer of NUL-ended names, half the room of a
// string apiece.
class DirSnapshot {
 public:
  DirSnapshot() = default;
  DirSnapshot(std::initializer_list<DirEntry> entries);

  // Room for `entries` more entries with `name_bytes` bytes of names.
  void reserve(std::size_t entries, std::size_t name_bytes);
  void add(std::uint64_t ino, bool dir, std::string_view name);
  std::size_t size() const { return slots_.size(); }
  DirEntry operator[](std::size_t i) const;

 private:
  struct Slot {
    std::uint64_t ino;
    std::uint32_t name_at;
    bool dir;
  };
  std::vector<Slot> slots_;
  std::string names_;
};

// The longest name of a folder entry, in bytes; statfs tells the same.
inline constexpr std::size_t name_max = 255;

// Whether a name the server listed may appear in a folder at all: not
// empty, not "." or "..", no "/" and no NUL byte, valid UTF-8.
bool listable(std::string_view name);

class Wire {
 public:
  Wire(std::shared_ptr<adapter::Adapter> adapter, uid_t uid, gid_t gid);

  const std::shared_ptr<adapter::Adapter>& adapter() const { return adapter_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  std::uint64_t ino(const RelPath& path);
  // The number of the path with one more kernel lookup counted, both under
  // one hold of the lock, so a forget cannot fall between them.
  std::uint64_t lookup(const RelPath& path);
  // The same for the entry `name` of the folder numbered `dir`, when that
  // entry is still `path`: none when a rename of a folder above moved it
  // since the path was named, so no number is bound to a path gone stale.
  std::optional<std::uint64_t> lookup_in(std::uint64_t dir, std::string_view name, const RelPath& path);
  std::optional<RelPath> path(std::uint64_t ino) const;
  // The number of a path the table knows, without handing one out.
  std::optional<std::uint64_t> known(const RelPath& path) const;
  bool orphaned(std::uint64_t ino) const;
  // The path of `name` in the folder numbered `dir`: none when the name is
  // not UTF-8, the folder is unknown, or the name does not make a direct
  // child of the folder (a "/" inside, "." or ".." below the root).
  std::optional<RelPath> child(std::uint64_t dir, std::string_view name) const;
  // The path every request that names an entry (lookup, mkdir, unlink,
  // rmdir, both names of a rename, create, mknod) acts on, or the errno it
  // answers: ENAMETOOLONG for a name over name_max bytes, whatever else is
  // wrong with it, so no such name reaches the adapter; `otherwise` where
  // child() gives none.
  korvel_core::Expected<RelPath, int> named(std::uint64_t dir, std::string_view name, int otherwise) const;
  void remap(const RelPath& from, const RelPath& to);
  // A folder the mount showed under `from` after its rename goes back under
  // `to` (the engine takes the move back): `take` runs once no request acts
  // at or below either name, and those that come wait for it; when it did
  // take the folder back, the numbers move back and the kernel is told that
  // both names' entries are stale. What `take` answered.
  bool folder_returned(const RelPath& from, const RelPath& to, const std::function<bool()>& take);
  void orphan(const RelPath& path);
  // Orphans `ino` alone, which leaves `path` while the path stays, when
  // the handles open on it are still exactly `holders` (none opened or
  // closed meanwhile) and it is still the path's number; then tells the
  // kernel that the path's entry is stale. True when it did.
  bool detach(std::uint64_t ino, const RelPath& path, const std::vector<std::uint64_t>& holders);
  void forget(std::uint64_t ino, std::uint64_t count);
  // Runs `f` with the table under its lock.
  template <typename F>
  auto with_table(F&& f) {
    std::lock_guard lock(inodes_mutex_);
    return f(inodes_);
  }

  // The entries readdir serves for the folder `dir` numbered `ino`: ".",
  // ".." (always the root's number), then each listed child with a name that
  // can be one, numbered (no lookup counted), in the listing's order.
  DirSnapshot snapshot(std::uint64_t ino, const RelPath& dir,
                       const std::vector<korvel_core::remote::file::FileInfo>& listing);
  // Stores a folder snapshot under a new handle (the first is 1).
  std::uint64_t store_dir(DirSnapshot entries);
  // Runs `f` on the handle's snapshot under the lock; false when there is none.
  template <typename F>
  bool with_dir(std::uint64_t handle, F&& f) const {
    std::lock_guard lock(dirs_mutex_);
    auto it = dirs_.find(handle);
    if (it == dirs_.end()) return false;
    f(it->second);
    return true;
  }
  void release_dir(std::uint64_t handle);

  // The file handles open on each inode: a request that names the inode
  // alone (the fstat of a file unlinked while open) still finds its file.
  // Taken before the inode table's lock where both are held.
  void opened(std::uint64_t ino, std::uint64_t fh);
  void released(std::uint64_t ino, std::uint64_t fh);
  std::vector<std::uint64_t> handles_of(std::uint64_t ino) const;

  // The requests not answered yet and the inodes they hold at the kernel.
  const std::shared_ptr<InFlight>& in_flight() const { return in_flight_; }
  // Which inodes' cached pages may be kept at their next open.
  Contents& contents() { return contents_; }
  Landings& landings() { return landings_; }
  // Requests that change what a path holds, and renames, name their paths
  // here on their own threads (see Renames).
  Renames& renames() { return renames_; }

  // How to tell the kernel at once that the size and times it holds of an
  // inode are stale; set before the first request, by the mount.
  void on_stale_attributes(std::function<void(std::uint64_t)> tell) { stale_attributes_ = std::move(tell); }
  void stale_attributes(std::uint64_t ino) const {
    if (stale_attributes_) stale_attributes_(ino);
  }
  // How to tell the kernel that the entry `name` of the folder numbered
  // `parent` is stale; it must not wait for the kernel (the notice may need
  // a lock a request in flight holds). Set before the first request.
  void on_stale_entry(std::function<void(std::uint64_t, std::string)> tell) { stale_entry_ = std::move(tell); }
  // How to tell the kernel that what it holds of an inode, attributes and
  // pages, is stale; it must not wait for the kernel either. Set before the
  // first request.
  void on_stale_inode(std::function<void(std::uint64_t)> tell) { stale_inode_ = std::move(tell); }
  void stale_inode(std::uint64_t ino) const {
    if (stale_inode_) stale_inode_(ino);
  }

 private:
  std::shared_ptr<adapter::Adapter> adapter_;
  uid_t uid_;
  gid_t gid_;
  mutable std::mutex inodes_mutex_;
  InodeTable inodes_;
  mutable std::mutex dirs_mutex_;
  std::unordered_map<std::uint64_t, DirSnapshot> dirs_;
  std::atomic<std::uint64_t> next_dir_{1};
  mutable std::mutex open_mutex_;
  std::unordered_multimap<std::uint64_t, std::uint64_t> open_;  // ino -> fh
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  Contents contents_;
  Landings landings_;
  Renames renames_;
  std::function<void(std::uint64_t)> stale_attributes_;
  std::function<void(std::uint64_t, std::string)> stale_entry_;
  std::function<void(std::uint64_t)> stale_inode_;
};

}  // namespace korvel_linux::wire
