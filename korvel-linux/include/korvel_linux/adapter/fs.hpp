#pragma once
// Fs: the adapter's file-operation facade, what each FUSE request calls for
// one path. A light value over the adapter with no state of its own. Every
// operation is a plain blocking call made on one of the mount's worker
// threads (never a runtime thread); where it needs an asynchronous engine
// operation it blocks that thread until the operation completes.
//
// Errors are operating-system errors: the mount answers the errno an error
// carries, and EIO for any other.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/remote/file.hpp"

namespace korvel_linux::adapter {
class Adapter;
class File;
}  // namespace korvel_linux::adapter

namespace korvel_linux::adapter::fs {

using korvel_core::Expected;
using korvel_core::IoError;
using korvel_core::path::RelPath;
using korvel_core::remote::file::FileInfo;

// What `attr` tells of a path.
struct Attr {
  std::uint64_t size = 0;
  bool dir = false;
  std::chrono::system_clock::time_point modified{};
};
// What a file's metadata tells of it, as `attr` does.
Attr file_attr(const struct ::stat& meta);

// Which file of the cache folder's file system a version is: the same key
// is the same file, whatever was written into it in place.
struct FileKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileKey&) const = default;
};

class Fs {
 public:
  // How long `prepare_create` lets the work ahead of a new name finish.
  static constexpr std::chrono::seconds create_flush_limit{30};

  explicit Fs(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}
  // The same with another wait in `prepare_create` (tests use a short one).
  Fs(std::shared_ptr<Adapter> adapter, std::chrono::steady_clock::duration create_flush_limit)
      : adapter_(std::move(adapter)), create_flush_limit_(create_flush_limit) {}

  // Listings and attributes.

  // The folder's children: the server's listing in name-byte order (served
  // from the listing cache while fresh, from stored data when the server
  // cannot be reached), less local deletions, with what landed there after
  // it was asked, merged with pending local work. A file made here and not
  // removed is never missing, whatever lands meanwhile.
  Expected<std::vector<FileInfo>, IoError> ls(const RelPath& dir) const;
  // The same before the merge with pending local work: what the server (or
  // what is known of it) holds.
  Expected<std::vector<FileInfo>, IoError> listed(const RelPath& dir) const;
  // The child `name` of `dir` as `listed` would have it, none when it is not
  // listed, found without copying the folder's listing.
  Expected<std::optional<FileInfo>, IoError> listed_child(const RelPath& dir, std::string_view name) const;
  // The child `path` of its folder as `ls` would show it, found from that
  // name alone (see Adapter::entry).
  Expected<std::optional<FileInfo>, IoError> child(const RelPath& path) const;
  // Size, folder flag and modification time of a path; none when the path
  // does not exist as far as the adapter can tell.
  Expected<std::optional<Attr>, IoError> attr(const RelPath& path) const;

  // File contents.

  // Registers a handle for the path (telling the engine of a writer) and
  // gives its number; handles start at 1. A reader holds the cache copy, or
  // the download of the path running now, so that what it opened stays
  // readable once the path is removed or replaced: it reads that version
  // for as long as it is open, as a descriptor of a local file does. A
  // writer keeps the copy it writes into: the engine fetches no newer
  // version over it while it is open, and counts it by its own number,
  // wherever a rename takes the file.
  std::uint64_t opened(const RelPath& path, bool writable) const;
  void closed(std::uint64_t fh) const;
  // The handle's open cache copy, reopened when a finished download has put
  // a new copy in place; none when it has no file or the copy cannot open.
  std::shared_ptr<File> file(std::uint64_t fh, const RelPath& path) const;
  // At most `size` bytes from `offset`; handle 0 reads the server's
  // thumbnail of the file.
  Expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t fh, const RelPath& path, std::uint64_t offset,
                                                    std::uint32_t size) const;
  // Where `read` takes its bytes from, for a caller that moves them itself:
  // the bytes in hand (a thumbnail), or, when `fd` is set, that open file
  // from `offset` on (at most `size` bytes, fewer at its end): a cache copy,
  // or the part file of a running download once the bytes asked for are in
  // it. `owner` keeps the descriptor open while the source lives.
  struct Source {
    std::vector<std::uint8_t> bytes;
    int fd = -1;
    std::shared_ptr<const void> owner;
    // The handle moved on to a copy put in place since it last read: the
    // size the kernel holds may be the old copy's.
    bool followed = false;
  };
  Expected<Source, IoError> read_source(std::uint64_t fh, const RelPath& path, std::uint64_t offset,
                                        std::uint32_t size) const;
  // The same for a handle whose path was removed or replaced while it was
  // open: the version it opened, from the download it holds (once the
  // bytes asked for are in) or from its own file. ESTALE when it has
  // neither.
  Expected<Source, IoError> kept_source(std::uint64_t fh, std::uint64_t offset, std::uint32_t size) const;
  // Size and time of that version (the whole file's, while its download
  // still runs); ESTALE when the handle has none.
  Expected<Attr, IoError> kept_attr(std::uint64_t fh) const;
  // Whether the handle was opened for writing; false for an unknown number.
  bool writable(std::uint64_t fh) const;
  // The file a reader's handle reads its version from: the download it
  // holds (unless that failed), else the copy it opened. None for a writer,
  // or a reader that opened no file and reads by the path.
  std::optional<FileKey> kept_file(std::uint64_t fh) const;
  // The file a handle opened on the path now would read: the cache copy
  // when it holds local content or the server's version, else the part file
  // of the download running for the path. None when the path holds no file
  // or a version of the server's that is not here yet; an error when the
  // listing that would tell fails.
  Expected<std::optional<FileKey>, IoError> served_file(const RelPath& path) const;
  // Writes all of `bytes` at `offset` and gives their count.
  Expected<std::uint32_t, IoError> write(std::uint64_t fh, const RelPath& path, std::uint64_t offset,
                                         std::span<const std::uint8_t> bytes) const;
  // `fh`: the handle it goes through (ftruncate), or 0 (truncate by name).
  Expected<void, IoError> truncate(const RelPath& path, std::uint64_t length, std::uint64_t fh = 0) const;

  // Namespace changes.

  // Run before a name comes into being, a `folder` or a file: hands queued
  // folder deletions to the engine, and waits for the journal's work that
  // must reach the server first: where the name lies under or replaces a
  // deleted folder, that folder's; for a folder, also the work at its own
  // name and below (a file's removal, say). EAGAIN when it does not finish
  // in time. Work elsewhere is not waited for.
  Expected<void, IoError> prepare_create(const RelPath& path, bool folder) const;
  Expected<void, IoError> create(const RelPath& path) const;
  Expected<void, IoError> mkdir(const RelPath& path) const;
  Expected<void, IoError> rmdir(const RelPath& path) const;
  Expected<void, IoError> delete_(const RelPath& path, bool dir) const;
  Expected<void, IoError> rename(const RelPath& from, const RelPath& to) const;

 private:
  std::shared_ptr<Adapter> adapter_;
  std::chrono::steady_clock::duration create_flush_limit_ = create_flush_limit;
};

}  // namespace korvel_linux::adapter::fs
