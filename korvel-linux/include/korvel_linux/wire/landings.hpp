#pragma once
// Landings: whether the kernel must hear that a download put a new cache
// copy in place under an inode number.
//
// A landing is told to the kernel with an inode notice (drop the
// attributes and pages): it may hold those of the copy the landing
// replaced. But such a notice that crosses the kernel's question for the
// inode's attributes makes the kernel drop the answer, and a read that
// asked ends at the size it held before (0 after the file was emptied
// here), returning too little. An open that fetches tells the kernel to
// drop all it holds of the inode, attributes and pages, itself, so the
// landing of its own fetch is news to the kernel only when something of
// another copy reached it since: a read served from another file, or a
// version of another size than the one the open's fetch was for.
//
// So an open registers before it fetches, and once it has told the kernel
// to drop everything, it names the file its reads come from (the
// download's part file, which becomes the copy when it lands, or the copy
// a finished fetch put in place) and the size of its version. A landing
// while such an open is under way needs no notice (the open's own drop
// comes after it); a landing of the named file at the named size with
// every read since served from that file needs none either.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "korvel_linux/wire/contents.hpp"

namespace korvel_linux::wire {

// A file's place on its file system: a copy's identity without its size
// and times, which a part file changes as it fills.
struct FileSpot {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileSpot&) const = default;
};

inline std::optional<FileSpot> spot_of(const std::optional<CopyId>& id) {
  if (!id) return std::nullopt;
  return FileSpot{id->dev, id->ino};
}

class Landings {
 public:
  // An open of the inode is under way that fetches, and then tells the
  // kernel to drop the inode's attributes and pages.
  void opening(std::uint64_t ino);
  // That open told the kernel so; the inode is served from `file` (none
  // when unknown), a version of `size` bytes.
  void told(std::uint64_t ino, std::optional<FileSpot> file, std::uint64_t size);
  // That open ended without telling the kernel anything. True when a
  // landing went untold while it was under way: the kernel must hear of
  // it now.
  [[nodiscard]] bool abandoned(std::uint64_t ino);
  // A read of the inode was served from `source` (none: from no file, or
  // one that cannot be told).
  void read(std::uint64_t ino, const std::optional<FileSpot>& source);
  // A download put the file `file` of `size` bytes in place under the
  // inode: whether the kernel must be told.
  bool landed(std::uint64_t ino, const FileSpot& file, std::uint64_t size);
  // The kernel let go of the inode.
  void forget(std::uint64_t ino);

 private:
  struct Record {
    unsigned opening = 0;
    // A landing went untold while an open was under way.
    bool untold = false;
    // What every page and size the kernel holds of the inode came from,
    // since an open told it to drop everything; none when unknown.
    std::optional<FileSpot> file;
    std::uint64_t size = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Record> records_;
};

}  // namespace korvel_linux::wire
