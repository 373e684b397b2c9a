// The shared open cache copy.

#include "korvel_linux/adapter/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "korvel_core/log.hpp"

namespace korvel_linux::adapter {

namespace {

constexpr std::string_view log_target = "korvel_linux::adapter";

// How much of a write went through before it failed (`err`, 0 if it did not).
struct Written {
  std::size_t count = 0;
  int err = 0;
};

Written pwrite_some(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  Written out;
  while (out.count < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + out.count, bytes.size() - out.count,
                               static_cast<off_t>(offset + out.count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.err = n < 0 ? errno : EIO;
      break;
    }
    out.count += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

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

// A failed write is answered as an error, and its caller takes none of its
// bytes for written; yet the copy, whatever it holds, is what goes up. So a
// failure must take back what the write did. A full disk refuses new
// blocks, which the part past the file's end needs: that part goes first,
// and is taken back by cutting the file to its old length. The part over
// the old content needs no new blocks on most file systems; where it does
// (a hole, blocks copied on write) and fails part-way, the old bytes are
// gone, but what it wrote is a leading part of the request: a short write,
// answered as such.
korvel_core::Expected<std::uint32_t, korvel_core::IoError> File::write(std::span<const std::uint8_t> bytes,
                                                                        std::uint64_t offset) const {
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) return korvel_core::unexpected(korvel_core::IoError::os(errno));
  const auto end = static_cast<std::uint64_t>(st.st_size);
  // The leading part that lands over the old content.
  const auto over =
      static_cast<std::size_t>(offset >= end ? 0 : std::min<std::uint64_t>(bytes.size(), end - offset));
  const bool extends = over < bytes.size();
  auto cut_back = [&] {
    if (::ftruncate(fd_, st.st_size) != 0)
      KLOG_WARN("a failed write's bytes past the end stay in a cache copy: {}", std::strerror(errno));
  };
  if (extends) {
    const auto past = pwrite_some(fd_, bytes.subspan(over), offset + over);
    if (past.err != 0) {
      if (past.count > 0) cut_back();
      return korvel_core::unexpected(korvel_core::IoError::os(past.err));
    }
  }
  const auto head = pwrite_some(fd_, bytes.first(over), offset);
  if (head.err != 0) {
    if (extends) cut_back();
    if (head.count == 0) return korvel_core::unexpected(korvel_core::IoError::os(head.err));
    return static_cast<std::uint32_t>(head.count);
  }
  return static_cast<std::uint32_t>(bytes.size());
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
