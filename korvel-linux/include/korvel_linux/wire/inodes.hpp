#pragma once
// InodeTable: the kernel speaks in inode numbers, the adapter in paths; this
// table maps one to the other for the life of one mount.
//
// Number 1 is the root and never goes away; every other path gets the next
// number the first time it is seen, and a number is never handed out twice
// during a mount. A path keeps its number for the whole mount, moving with
// it through renames, even while the kernel holds no lookup on it: programs
// that remember inode numbers (archivers, build tools, version control) see
// the same file after the kernel dropped and looked the name up again. The
// cost is one pair of entries per path ever seen until it is removed or
// replaced through the mount.
//
// A number whose path was replaced (a rename onto it), removed (unlink,
// rmdir) or detached from it (another version took its place) is orphaned: it loses its path at once, so the next file of that
// name gets a fresh number, while the kernel, which may still hold the old
// one for an open descriptor, keeps it until it forgets it. Requests for an
// orphaned number never reach the path's new owner.
//
// Not thread-safe by itself: the mount's Wire holds it behind a lock.

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "korvel_core/path.hpp"

namespace korvel_linux::wire {

using korvel_core::path::RelPath;

inline constexpr std::uint64_t root_ino = 1;

class InodeTable {
 public:
  InodeTable();
  InodeTable(InodeTable&&) = default;
  InodeTable& operator=(InodeTable&&) = default;
  InodeTable(const InodeTable&) = delete;
  InodeTable& operator=(const InodeTable&) = delete;

  // The path's number; a path not yet in the table gets the next one. Never
  // counts a lookup.
  std::uint64_t ino(const RelPath& path);
  // The kernel took one more lookup on the number (not counted for the root).
  void bump(std::uint64_t ino);
  // The number of a path without handing one out.
  std::optional<std::uint64_t> find(const RelPath& path) const;
  std::optional<RelPath> path(std::uint64_t ino) const;
  // The number lost its path to a rename or a removal and the kernel still
  // holds it.
  bool orphaned(std::uint64_t ino) const { return orphans_.contains(ino); }

  // A rename from `from` to `to` succeeded: the numbers of `from` and of
  // every known path below it move along; whatever held `to` or lay below
  // it before is orphaned.
  void remap(const RelPath& from, const RelPath& to);
  // `path` was removed: its number and those below it are orphaned.
  void orphan(const RelPath& path);
  // The number `ino` alone leaves `path`, as after a removal of the path,
  // while the path itself stays (it holds another version of the file now):
  // the next number asked for the path is a new one. False when `ino` is
  // not the path's number.
  bool detach(const RelPath& path, std::uint64_t ino);
  // The kernel dropped `count` lookups of the number. At zero an orphan
  // leaves the table; a number with a path keeps it. True at zero: the
  // kernel holds nothing of the number any more.
  bool forget(std::uint64_t ino, std::uint64_t count);

  // Calls `f(path, number)` for every pair, in no particular order.
  template <typename F>
  void for_each_path(F&& f) const {
    for (const auto& r : records_)
      if (r.ino != 0 && r.named) f(r.path, r.ino);
  }
  // The lookups the kernel holds on a number (0 when none are counted).
  std::uint64_t lookups(std::uint64_t ino) const;

 private:
  // The pairs at or below `path`.
  std::vector<std::pair<RelPath, std::uint64_t>> at_or_below(const RelPath& path) const;
  void orphan_number(std::uint64_t ino);

  // A folder of 100,000 files puts as many numbers here, and they stay for
  // the mount's life. Each number is one record in one array, its path held
  // once; the two ways in (by number, by path) are open-addressed tables of
  // record positions, four bytes a slot, instead of a node of their own per
  // number and per path. An orphan keeps its record, without a path, until
  // the kernel forgets it.
  struct Record {
    RelPath path;
    std::uint64_t ino = 0;  // 0: a free record
    std::uint64_t lookups : 63 = 0;
    std::uint64_t named : 1 = 0;  // `path` is the number's own (not orphaned)
  };

  // Record positions found by a key of their record, with linear probing;
  // `Key` gives a record's key and its hash.
  template <typename Key>
  class Index {
   public:
    // The position of the record whose key is `key`, if any.
    template <typename K>
    std::optional<std::uint32_t> find(const std::vector<Record>& records, const K& key) const;
    void insert(const std::vector<Record>& records, std::uint32_t at);
    void erase(const std::vector<Record>& records, std::uint32_t at);

   private:
    void grow(const std::vector<Record>& records);
    // Position + 1 of a record, 0 for an empty slot.
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
  };
  struct ByIno {
    static std::uint64_t key(const Record& r) { return r.ino; }
    static std::size_t hash(std::uint64_t ino);
  };
  struct ByPath {
    static const std::string& key(const Record& r) { return r.path.str(); }
    static std::size_t hash(std::string_view path);
  };

  const Record* record(std::uint64_t ino) const;
  Record* record(std::uint64_t ino);
  // The record's path goes, and with it its entry by path.
  void unname(Record& r);
  // The record goes; it has no path left.
  void drop(Record& r);

  std::vector<Record> records_;
  std::vector<std::uint32_t> free_;
  Index<ByIno> by_ino_;
  Index<ByPath> by_path_;
  std::unordered_set<std::uint64_t> orphans_;
  std::uint64_t next_ = 2;
};

}  // namespace korvel_linux::wire
