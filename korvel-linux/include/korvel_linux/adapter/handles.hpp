#pragma once
// Handles: the adapter's table of open files. Each open or create through
// the mount gets a number, under which the table keeps the file's path,
// whether it was opened for writing (and the number the engine counts that
// writer by), the open cache copy that reads and writes go through, and the
// download a reader opened on.
//
// Numbers start at 1 and are never reused while the table lives; 0 is never
// issued (the mount uses it for handles that have no entry here). Every
// operation holds the table's own mutex for its short run and calls nothing
// else meanwhile; files and downloads are released outside it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "korvel_core/path.hpp"
#include "korvel_linux/adapter/file.hpp"

namespace korvel_core::engine::download {
class Reader;
}

namespace korvel_linux::adapter {

using korvel_core::path::RelPath;

struct Handle {
  RelPath path;
  std::shared_ptr<File> file;  // none when the cache copy failed to open
  bool writable = false;
  // The download that was running when a reader opened the file, held so
  // that the version it opened stays readable should the path be removed
  // or replaced before the download ends.
  std::shared_ptr<korvel_core::engine::download::Reader> download;
  // The engine's number for a writer (0 for a reader): its close names it,
  // wherever a rename has taken the file since `path`.
  std::uint64_t writer = 0;
};

class Handles {
 public:
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  // Registers an open file and gives its new number.
  std::uint64_t open(const RelPath& path, std::shared_ptr<File> file, bool writable,
                     std::shared_ptr<korvel_core::engine::download::Reader> download = nullptr,
                     std::uint64_t writer = 0);
  // A new reference to the handle's file; none for an unknown number or a
  // handle without a file.
  std::shared_ptr<File> get(std::uint64_t number) const;
  // The download the handle holds; none for an unknown number or a handle
  // that holds none.
  std::shared_ptr<korvel_core::engine::download::Reader> download(std::uint64_t number) const;
  // A copy of the whole handle; none for an unknown number.
  std::optional<Handle> find(std::uint64_t number) const;
  // Puts `file` into the handle in place of the one it had. For a number
  // that was closed meanwhile, `file` is only released.
  void set(std::uint64_t number, std::shared_ptr<File> file);
  // Removes the handle and gives it back; the file closes when its last
  // reference goes.
  std::optional<Handle> close(std::uint64_t number);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Handle> entries_;
  std::uint64_t next_ = 0;  // the last number issued
};

}  // namespace korvel_linux::adapter
