// The mount's inode table: numbers to paths and back.

#include "korvel_linux/wire/inodes.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace korvel_linux::wire {
namespace {

// The first size of an index, and its fill before it doubles (3/4): linear
// probing stays short below it.
constexpr std::size_t first_slots = 16;

bool too_full(std::size_t count, std::size_t slots) { return 4 * count >= 3 * slots; }

}  // namespace

std::size_t InodeTable::ByIno::hash(std::uint64_t ino) {
  // Numbers are handed out in sequence; the multiply spreads neighbours
  // over the table (Fibonacci hashing), the shift keeps the better bits.
  return static_cast<std::size_t>((ino * 0x9E3779B97F4A7C15ull) >> 16);
}

std::size_t InodeTable::ByPath::hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

template <typename Key>
template <typename K>
std::optional<std::uint32_t> InodeTable::Index<Key>::find(const std::vector<Record>& records, const K& key) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Key::hash(key) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    if (Key::key(records[slot - 1]) == key) return slot - 1;
  }
}

template <typename Key>
void InodeTable::Index<Key>::insert(const std::vector<Record>& records, std::uint32_t at) {
  if (too_full(count_ + 1, slots_.size())) grow(records);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = Key::hash(Key::key(records[at])) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = at + 1;
  ++count_;
}

template <typename Key>
void InodeTable::Index<Key>::erase(const std::vector<Record>& records, std::uint32_t at) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = Key::hash(Key::key(records[at])) & mask;
  while (slots_[hole] != at + 1) {
    if (slots_[hole] == 0) return;
    hole = (hole + 1) & mask;
  }
  // Backward shift: every later entry of the run that may sit in the hole
  // moves into it, so a probe never stops short at an empty slot.
  for (std::size_t i = (hole + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const std::size_t home = Key::hash(Key::key(records[slots_[i] - 1])) & mask;
    // Whether `home` lies cyclically in (hole, i]: then it stays.
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole] = 0;
  --count_;
}

template <typename Key>
void InodeTable::Index<Key>::grow(const std::vector<Record>& records) {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? first_slots : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint32_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = Key::hash(Key::key(records[slot - 1])) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

InodeTable::InodeTable() {
  records_.push_back(Record{RelPath(), root_ino, 0, 1});
  by_ino_.insert(records_, 0);
  by_path_.insert(records_, 0);
}

const InodeTable::Record* InodeTable::record(std::uint64_t ino) const {
  auto at = by_ino_.find(records_, ino);
  return at ? &records_[*at] : nullptr;
}

InodeTable::Record* InodeTable::record(std::uint64_t ino) {
  auto at = by_ino_.find(records_, ino);
  return at ? &records_[*at] : nullptr;
}

void InodeTable::unname(Record& r) {
  if (!r.named) return;
  by_path_.erase(records_, static_cast<std::uint32_t>(&r - records_.data()));
  r.named = 0;
  r.path = RelPath();
}

void InodeTable::drop(Record& r) {
  const auto at = static_cast<std::uint32_t>(&r - records_.data());
  by_ino_.erase(records_, at);
  r = Record{};
  free_.push_back(at);
}

std::uint64_t InodeTable::ino(const RelPath& path) {
  if (auto at = by_path_.find(records_, path.str())) return records_[*at].ino;
  std::uint32_t at;
  if (!free_.empty()) {
    at = free_.back();
    free_.pop_back();
  } else {
    at = static_cast<std::uint32_t>(records_.size());
    records_.emplace_back();
  }
  records_[at] = Record{path, next_++, 0, 1};
  by_ino_.insert(records_, at);
  by_path_.insert(records_, at);
  return records_[at].ino;
}

void InodeTable::bump(std::uint64_t ino) {
  if (ino == root_ino) return;
  if (Record* r = record(ino)) ++r->lookups;
}

std::optional<std::uint64_t> InodeTable::find(const RelPath& path) const {
  if (auto at = by_path_.find(records_, path.str())) return records_[*at].ino;
  return std::nullopt;
}

std::optional<RelPath> InodeTable::path(std::uint64_t ino) const {
  const Record* r = record(ino);
  if (!r || !r->named) return std::nullopt;
  return r->path;
}

std::uint64_t InodeTable::lookups(std::uint64_t ino) const {
  const Record* r = record(ino);
  return r ? r->lookups : 0;
}

std::vector<std::pair<RelPath, std::uint64_t>> InodeTable::at_or_below(const RelPath& path) const {
  std::vector<std::pair<RelPath, std::uint64_t>> out;
  for_each_path([&](const RelPath& p, std::uint64_t n) {
    if (p == path || p.is_descendant_of(path)) out.emplace_back(p, n);
  });
  return out;
}

void InodeTable::orphan_number(std::uint64_t ino) {
  if (ino == root_ino) return;
  Record* r = record(ino);
  if (!r) return;
  unname(*r);
  // A number the kernel never counted cannot be in its hands: it simply goes.
  if (r->lookups == 0) return drop(*r);
  orphans_.insert(ino);
}

void InodeTable::remap(const RelPath& from, const RelPath& to) {
  if (from == to || from.is_root() || to.is_root()) return;
  auto moved = at_or_below(from);
  // What the rename replaced: the target and anything remembered below it,
  // unless it is itself part of what moves.
  for (const auto& [p, n] : at_or_below(to)) {
    bool moving = std::any_of(moved.begin(), moved.end(), [&](const auto& m) { return m.second == n; });
    if (!moving) orphan_number(n);
  }
  for (const auto& [p, n] : moved)
    if (Record* r = record(n)) unname(*r);
  for (const auto& [p, n] : moved) {
    Record* r = record(n);
    if (!r) continue;
    RelPath target = p.rebased(from, to);
    // The name may still belong to a number that was not moved: it loses it.
    if (auto holder = by_path_.find(records_, target.str())) unname(records_[*holder]);
    r->path = std::move(target);
    r->named = 1;
    by_path_.insert(records_, static_cast<std::uint32_t>(r - records_.data()));
  }
}

void InodeTable::orphan(const RelPath& path) {
  if (path.is_root()) return;
  for (const auto& [p, n] : at_or_below(path)) orphan_number(n);
}

bool InodeTable::detach(const RelPath& path, std::uint64_t ino) {
  if (path.is_root() || find(path) != ino) return false;
  orphan_number(ino);
  return true;
}

bool InodeTable::forget(std::uint64_t ino, std::uint64_t count) {
  Record* r = record(ino);
  if (!r || r->lookups == 0) return false;
  if (count < r->lookups) {
    r->lookups -= count;
    return false;
  }
  r->lookups = 0;
  // An orphan has no path left and is gone for good; a number that still
  // names its path keeps it, so the next lookup of the path (after a change
  // notice or memory pressure made the kernel let go) gives the same one.
  if (orphans_.erase(ino) > 0 || !r->named) drop(*r);
  return true;
}

}  // namespace korvel_linux::wire
