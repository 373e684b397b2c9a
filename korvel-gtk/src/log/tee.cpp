#include "korvel_gtk/log/tee.hpp"

#include <cerrno>

namespace korvel_gtk::log {
namespace {

// Writes all of `bytes`, retrying short and interrupted writes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool Tee::write(std::string_view line) const {
  const bool stored = write_all(file_, line);
  write_all(out_, line);
  return stored;
}

}  // namespace korvel_gtk::log
