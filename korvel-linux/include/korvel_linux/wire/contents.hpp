#pragma once
// Contents: whether the kernel may keep the pages it holds of a file when
// the file is opened again.
//
// An open tells the kernel either to drop the file's cached pages or to
// keep them; kept, a warm re-read never leaves the kernel. They may be kept
// only when every page holds the bytes the cache copy holds now. So each
// inode remembers the cache copy its pages were read from: the copy's
// identity when it was opened while no other handle of the inode was open
// (from then on the pages it drops at that open are refilled from that
// copy only). Every read is checked against it: a read served from another
// file (a download's part file, a copy replaced meanwhile, a thumbnail)
// makes the inode's pages of unknown origin until an open drops them again.
// An open keeps the pages only when the copy is still the remembered one.
//
// A copy's identity tells every state of its bytes from every other: a new
// file has another inode number, and the kernel moves a file's change time
// forward on every write, truncation or rename of it (nothing can set it
// back). Change times are stamped from a clock that moves in ticks, and
// some file systems keep whole seconds only, so a copy changed in the last
// moments has no identity yet: a change right after could carry the same
// time. A change time with a fraction of a second comes from a file system
// that keeps nanoseconds, whose stamps step by a clock tick (10 ms at
// most); one without may come from one that keeps whole seconds, or two.

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace korvel_linux::wire {

struct CopyId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const CopyId&) const = default;
};

// How long after its last change a copy gets an identity: longer than the
// step of the file system's time stamps, or than any step when the change
// time shows none.
inline constexpr std::chrono::milliseconds settled_after_fine{50};
inline constexpr std::chrono::milliseconds settled_after{2000};

// The identity of the file `st` describes; none unless it is a regular file.
std::optional<CopyId> identity(const struct ::stat& st);
// The identity of the file `st` describes when it last changed long enough
// before `now` (the coarse real-time clock the kernel stamps change times
// from); none otherwise.
std::optional<CopyId> settled_identity(const struct ::stat& st, const ::timespec& now);
// The settled identity of the file at `copy` now; none when there is none.
std::optional<CopyId> settled_identity(const std::filesystem::path& copy);
// The identity of the open file `fd`; none when it cannot be read.
std::optional<CopyId> identity(int fd);
// The identity of the file at `copy` now; none when there is no regular
// file there.
std::optional<CopyId> identity(const std::filesystem::path& copy);

class Contents {
 public:
  // A handle of the inode opens over the copy `copy` (its settled identity;
  // none when the handle may be served other bytes than the copy's). True
  // when the kernel may keep the pages it holds of the inode; false asks it
  // to drop them.
  bool open(std::uint64_t ino, std::optional<CopyId> copy);
  // A read of the inode is served from the file `source` (none: from no
  // file, or one of unknown identity).
  void read(std::uint64_t ino, const std::optional<CopyId>& source);
  // A handle of the inode was released.
  void release(std::uint64_t ino);
  // The kernel let go of the inode, and of its pages with it.
  void forget(std::uint64_t ino);
  // Inodes with something remembered (for tests).
  std::size_t size() const;

 private:
  struct Record {
    std::size_t handles = 0;
    // The copy every cached page of the inode was read from; none when
    // unknown.
    std::optional<CopyId> source;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Record> records_;
};

}  // namespace korvel_linux::wire
