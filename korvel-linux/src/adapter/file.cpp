// The shared open cache copy.

#include "korvel_linux/adapter/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvel_linux::adapter {

File::File(int fd) : fd_(fd) {
  struct ::stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

korvel_core::Expected<std::shared_ptr<File>, korvel_core::IoError> File::open(const std::filesystem::path& path,
                                                                               int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return korvel_core::unexpected(korvel_core::IoError::os(errno));
  return std::make_shared<File>(fd);
}

}  // namespace korvel_linux::adapter
