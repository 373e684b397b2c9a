#pragma once
// File: an open cache copy shared by the open-file table and the reads and
// writes in flight; the descriptor is closed when the last reference goes,
// so closing a handle never pulls the file from under a running read.

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_linux::adapter {

class File {
 public:
  // Takes over `fd` (closed by the destructor).
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` with the open(2) flags (close-on-exec added) and mode.
  static korvel_core::Expected<std::shared_ptr<File>, korvel_core::IoError> open(
      const std::filesystem::path& path, int flags, mode_t mode = 0);

  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace korvel_linux::adapter
