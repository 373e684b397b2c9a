// The state shared by the mount's handlers: inode table, folder snapshots.

#include "korvel_linux/wire/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "korvel_core/utf8.hpp"
#include "korvel_linux/adapter/memory.hpp"

namespace korvel_linux::wire {

// Rejects names a listing must not carry: empty, "." or "..", any with '/' or NUL, and invalid
// UTF-8.
bool listable(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return korvel_core::utf8::valid(name);
}

Wire::Wire(std::shared_ptr<adapter::Adapter> adapter, uid_t uid, gid_t gid)
    : adapter_(std::move(adapter)), uid_(uid), gid_(gid) {}

// Unlike lookup, this gives the path's number without bumping its count, as snapshot does for
// listed children.
std::uint64_t Wire::ino(const RelPath& path) {
  std::lock_guard lock(inodes_mutex_);
  return inodes_.ino(path);
}

std::uint64_t Wire::lookup(const RelPath& path) {
  std::lock_guard lock(inodes_mutex_);
  auto n = inodes_.ino(path);
  inodes_.bump(n);
  return n;
}

std::optional<std::uint64_t> Wire::lookup_in(std::uint64_t dir, std::string_view name, const RelPath& path) {
  std::lock_guard lock(inodes_mutex_);
  auto parent = inodes_.path(dir);
  // Checked and counted under one lock: if `dir` was renamed or forgotten after `path` was built,
  // the join no longer equals `path` and nothing is counted.
  if (!parent || parent->join(name) != path) return std::nullopt;
  auto n = inodes_.ino(path);
  inodes_.bump(n);
  return n;
}

std::optional<RelPath> Wire::path(std::uint64_t ino) const {
  std::lock_guard lock(inodes_mutex_);
  return inodes_.path(ino);
}

std::optional<std::uint64_t> Wire::known(const RelPath& path) const {
  std::lock_guard lock(inodes_mutex_);
  return inodes_.find(path);
}

bool Wire::orphaned(std::uint64_t ino) const {
  std::lock_guard lock(inodes_mutex_);
  return inodes_.orphaned(ino);
}

std::optional<RelPath> Wire::child(std::uint64_t dir, std::string_view name) const {
  // Invalid UTF-8 names get no path at all.
  if (!korvel_core::utf8::valid(name)) return std::nullopt;
  auto parent = path(dir);
  if (!parent) return std::nullopt;
  RelPath candidate = parent->join(name);
  // Read again: the folder may have been renamed or forgotten meanwhile.
  auto again = path(dir);
  if (!again || candidate.parent_or_root() != *again) return std::nullopt;
  return candidate;
}

korvel_core::Expected<RelPath, int> Wire::named(std::uint64_t dir, std::string_view name, int otherwise) const {
  // The length is checked first, so an over-long name gets ENAMETOOLONG even when the folder is
  // gone; any other failure gives the caller's `otherwise`.
  if (name.size() > name_max) return korvel_core::unexpected(ENAMETOOLONG);
  auto path = child(dir, name);
  if (!path) return korvel_core::unexpected(otherwise);
  return std::move(*path);
}

void Wire::remap(const RelPath& from, const RelPath& to) {
  std::lock_guard lock(inodes_mutex_);
  inodes_.remap(from, to);
}

bool Wire::folder_returned(const RelPath& from, const RelPath& to, const std::function<bool()>& take) {
  std::vector<std::pair<std::uint64_t, std::string>> stale;
  {
    // The rename hold covers both paths while take runs and the table is remapped, so requests
    // acting within either wait; it ends with the block, before the notices go out.
    auto moving = renames_.move([&]() -> Renames::Paths { return std::vector<RelPath>{from, to}; });
    // If take fails, nothing was remapped and no notice is sent.
    if (!take()) return false;
    std::lock_guard lock(inodes_mutex_);
    inodes_.remap(from, to);
    // Both names go stale in their parents: the old one now names nothing, and the new one names
    // the returned folder.
    for (const RelPath* p : {&from, &to})
      if (auto parent = inodes_.find(p->parent_or_root())) stale.emplace_back(*parent, std::string(p->name()));
  }
  // Called with no lock or hold, after the block ends.
  if (stale_entry_)
    for (auto& [parent, name] : stale) stale_entry_(parent, std::move(name));
  return true;
}

void Wire::orphan(const RelPath& path) {
  std::lock_guard lock(inodes_mutex_);
  inodes_.orphan(path);
}

bool Wire::detach(std::uint64_t ino, const RelPath& path, const std::vector<std::uint64_t>& holders) {
  std::optional<std::uint64_t> parent;
  {
    // An open registered meanwhile would be left on a number without a
    // path (its writes would reach no journal): the open's own look at the
    // number after it registered, or this one, sees the other.
    std::lock_guard open_lock(open_mutex_);
    auto [begin, end] = open_.equal_range(ino);
    // The registered handles must be exactly `holders`: an open added after the caller read them
    // makes the count or a match fail.
    if (static_cast<std::size_t>(std::distance(begin, end)) != holders.size()) return false;
    for (auto it = begin; it != end; ++it)
      if (std::find(holders.begin(), holders.end(), it->second) == holders.end()) return false;
    // Taken inside open_mutex_, so the order is open_mutex_ then inodes_mutex_.
    std::lock_guard lock(inodes_mutex_);
    if (!inodes_.detach(path, ino)) return false;
    parent = inodes_.find(path.parent_or_root());
  }
  if (parent && stale_entry_) stale_entry_(*parent, std::string(path.name()));
  return true;
}

void Wire::forget(std::uint64_t ino, std::uint64_t count) {
  bool gone = false;
  {
    std::lock_guard lock(inodes_mutex_);
    gone = inodes_.forget(ino, count);
  }
  // The kernel's inode went, and its pages with it.
  if (gone) {
    contents_.forget(ino);
    landings_.forget(ino);
  }
}

void Wire::opened(std::uint64_t ino, std::uint64_t fh) {
  // A zero handle is never registered, in line with left_by_path's default `except` of 0.
  if (fh == 0) return;
  std::lock_guard lock(open_mutex_);
  open_.emplace(ino, fh);
}

void Wire::released(std::uint64_t ino, std::uint64_t fh) {
  std::lock_guard lock(open_mutex_);
  auto [begin, end] = open_.equal_range(ino);
  // Removes one matching pair only; a pair never registered is ignored.
  for (auto it = begin; it != end; ++it) {
    if (it->second == fh) {
      open_.erase(it);
      return;
    }
  }
}

std::vector<std::uint64_t> Wire::handles_of(std::uint64_t ino) const {
  std::lock_guard lock(open_mutex_);
  std::vector<std::uint64_t> out;
  auto [begin, end] = open_.equal_range(ino);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

DirSnapshot::DirSnapshot(std::initializer_list<DirEntry> entries) {
  for (const auto& e : entries) add(e.ino, e.dir, e.name);
}

void DirSnapshot::reserve(std::size_t entries, std::size_t name_bytes) {
  slots_.reserve(slots_.size() + entries);
  // The extra `entries` bytes are room for each name's NUL terminator.
  names_.reserve(names_.size() + name_bytes + entries);
}

void DirSnapshot::add(std::uint64_t ino, bool dir, std::string_view name) {
  // Names are packed NUL-terminated into one string; a slot keeps its name's start as a 32-bit
  // offset.
  slots_.push_back({ino, static_cast<std::uint32_t>(names_.size()), dir});
  names_.append(name);
  names_.push_back('\0');
}

DirEntry DirSnapshot::operator[](std::size_t i) const {
  const std::size_t at = slots_[i].name_at;
  // A name ends one byte before the next slot's start; for "." and ".." names_ is ".\0..\0", so
  // slot 0 gives 2-0-1=1 byte and the last slot, ending at size 5, gives 5-2-1=2.
  const std::size_t end = i + 1 < slots_.size() ? slots_[i + 1].name_at : names_.size();
  return {slots_[i].ino, slots_[i].dir, std::string_view(names_).substr(at, end - at - 1)};
}

DirSnapshot Wire::snapshot(std::uint64_t ino, const RelPath& dir,
                           const std::vector<korvel_core::remote::file::FileInfo>& listing) {
  DirSnapshot entries;
  std::size_t name_bytes = 0;
  for (const auto& info : listing) name_bytes += info.name.size();
  // Two more entries and three bytes for "." and "..", whose NULs reserve counts itself.
  entries.reserve(listing.size() + 2, name_bytes + 3);
  entries.add(ino, true, ".");
  // ".." always names root_ino, whatever the folder's real parent.
  entries.add(root_ino, true, "..");
  for (const auto& info : listing) {
    if (!listable(info.name)) continue;
    auto child = dir.join(info.name);
    // Names whose join does not give a direct child of `dir` with the same name are skipped.
    if (child.parent_or_root() != dir || child.name() != info.name) continue;
    entries.add(this->ino(child), info.is_dir, info.name);
  }
  return entries;
}

std::uint64_t Wire::store_dir(DirSnapshot entries) {
  // Handles come from the atomic counter outside the lock and so are all distinct.
  auto handle = next_dir_.fetch_add(1);
  std::lock_guard lock(dirs_mutex_);
  dirs_[handle] = std::move(entries);
  return handle;
}

void Wire::release_dir(std::uint64_t handle) {
  DirSnapshot released;
  {
    std::lock_guard lock(dirs_mutex_);
    auto it = dirs_.find(handle);
    // An unknown or already released handle is ignored.
    if (it == dirs_.end()) return;
    released = std::move(it->second);
    dirs_.erase(it);
  }
  // The folder's listing went when it was opened; its snapshot goes now.
  const std::size_t entries = released.size();
  released = {};
  korvel_linux::adapter::memory::listing_released(entries);
}

}  // namespace korvel_linux::wire
