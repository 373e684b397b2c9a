/*
 * Creates the file and appends to it until writes come up short, starting with 64 KiB pieces and
 * halving down to one byte.
 */
#include "support/fill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel_test {

int fill_up(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string block(64 * 1024, 'f');
  for (std::size_t piece = block.size(); piece > 0; piece /= 2) {
    while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
    }
  }
  // errno is taken before close can overwrite it.
  const int err = errno;
  ::close(fd);
  return err;
}

}  // namespace korvel_test
