// The mount's inode table: numbers to paths and back.

#include "korvel_linux/wire/inodes.hpp"

#include <algorithm>

namespace korvel_linux::wire {

InodeTable::InodeTable() { numbers_[root_ino].path = &by_path_.emplace(RelPath(), root_ino).first->first; }

const InodeTable::Number* InodeTable::number(std::uint64_t ino) const {
  auto it = numbers_.find(ino);
  return it == numbers_.end() ? nullptr : &it->second;
}

std::uint64_t InodeTable::ino(const RelPath& path) {
  auto [it, inserted] = by_path_.try_emplace(path, next_);
  if (inserted) {
    numbers_.emplace(next_, Number{&it->first, 0});
    ++next_;
  }
  return it->second;
}

void InodeTable::bump(std::uint64_t ino) {
  if (ino == root_ino) return;
  ++numbers_[ino].lookups;
}

std::optional<std::uint64_t> InodeTable::find(const RelPath& path) const {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

std::optional<RelPath> InodeTable::path(std::uint64_t ino) const {
  const Number* n = number(ino);
  if (!n || !n->path) return std::nullopt;
  return *n->path;
}

std::uint64_t InodeTable::lookups(std::uint64_t ino) const {
  const Number* n = number(ino);
  return n ? n->lookups : 0;
}

std::vector<std::pair<RelPath, std::uint64_t>> InodeTable::at_or_below(const RelPath& path) const {
  std::vector<std::pair<RelPath, std::uint64_t>> out;
  for (const auto& [p, n] : by_path_) {
    if (p == path || p.is_descendant_of(path)) out.emplace_back(p, n);
  }
  return out;
}

void InodeTable::orphan_number(const RelPath& path, std::uint64_t ino) {
  if (ino == root_ino) return;
  auto it = by_path_.find(path);
  if (it != by_path_.end() && it->second == ino) by_path_.erase(it);
  auto n = numbers_.find(ino);
  if (n == numbers_.end()) return;
  // A number the kernel never counted cannot be in its hands: it simply goes.
  if (n->second.lookups == 0) {
    numbers_.erase(n);
    return;
  }
  n->second.path = nullptr;
  orphans_.insert(ino);
}

void InodeTable::remap(const RelPath& from, const RelPath& to) {
  if (from == to || from.is_root() || to.is_root()) return;
  auto moved = at_or_below(from);
  // What the rename replaced: the target and anything remembered below it,
  // unless it is itself part of what moves.
  for (const auto& [p, n] : at_or_below(to)) {
    bool moving = std::any_of(moved.begin(), moved.end(), [&](const auto& m) { return m.second == n; });
    if (!moving) orphan_number(p, n);
  }
  for (const auto& [p, n] : moved) {
    auto it = by_path_.find(p);
    if (it != by_path_.end() && it->second == n) by_path_.erase(it);
  }
  for (const auto& [p, n] : moved) {
    std::string rest = p.str().substr(from.str().size());
    auto [it, inserted] = by_path_.insert_or_assign(RelPath(to.str() + rest), n);
    numbers_[n].path = &it->first;
  }
}

void InodeTable::orphan(const RelPath& path) {
  if (path.is_root()) return;
  for (const auto& [p, n] : at_or_below(path)) orphan_number(p, n);
}

bool InodeTable::forget(std::uint64_t ino, std::uint64_t count) {
  auto n = numbers_.find(ino);
  if (n == numbers_.end() || n->second.lookups == 0) return false;
  if (count < n->second.lookups) {
    n->second.lookups -= count;
    return false;
  }
  n->second.lookups = 0;
  // An orphan has no path left and is gone for good; a number that still
  // names its path keeps it, so the next lookup of the path (after a change
  // notice or memory pressure made the kernel let go) gives the same one.
  if (orphans_.erase(ino) > 0 || !n->second.path) numbers_.erase(n);
  return true;
}

}  // namespace korvel_linux::wire
