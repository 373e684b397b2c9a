#pragma once
// File: an open cache copy shared by the open-file table and the reads and
// writes in flight; the descriptor is closed when the last reference goes,
// so closing a handle never pulls the file from under a running read.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_linux::adapter {

class File {
 public:
  // Takes over `fd` (closed by the destructor).
  explicit File(int fd);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` with the open(2) flags (close-on-exec added) and mode.
  static korvel_core::Expected<std::shared_ptr<File>, korvel_core::IoError> open(
      const std::filesystem::path& path, int flags, mode_t mode = 0);

  int fd() const { return fd_; }
  // Writes `bytes` at `offset`. Answers how many were written, all or a
  // leading part (a short write); a failure leaves the file as it was,
  // as far as that can be undone (see file.cpp).
  korvel_core::Expected<std::uint32_t, korvel_core::IoError> write(std::span<const std::uint8_t> bytes,
                                                                   std::uint64_t offset) const;
  // Whether `st` (a stat of some path) describes this very file. The open
  // file's identity never changes, so it is taken once, at the start.
  bool is(const struct stat& st) const { return known_ && st.st_dev == dev_ && st.st_ino == ino_; }

 private:
  int fd_;
  bool known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace korvel_linux::adapter
