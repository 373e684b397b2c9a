// Removal of cache copies and whole-file reads for the adapter's state files.

#include "korvel_linux/adapter/utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvel_linux::adapter::utils {

namespace fs = std::filesystem;

Expected<void, IoError> remove_path(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return korvel_core::unexpected(IoError::os(ec.value()));
  }
  if (st.type() == fs::file_type::not_found) return {};
  // remove_all never follows links below the folder: a link inside the cache
  // is removed as a link, whatever it points at.
  if (st.type() == fs::file_type::directory) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return korvel_core::unexpected(IoError::os(ec.value()));
  return {};
}

Expected<std::string, IoError> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return korvel_core::unexpected(IoError::os(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return korvel_core::unexpected(IoError::os(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace korvel_linux::adapter::utils
