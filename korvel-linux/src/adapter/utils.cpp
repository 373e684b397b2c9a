// Removal of cache copies and whole-file reads for the adapter's state files.

#include "korvel_linux/adapter/utils.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "korvel_core/fd.hpp"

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
  const korvel_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return korvel_core::unexpected(IoError::os(errno));
  return korvel_core::read_all(fd.get());
}

}  // namespace korvel_linux::adapter::utils
