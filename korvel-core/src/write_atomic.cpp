#include "korvel_core/write_atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvel_core {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every path out, keeping the first error seen.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // A close can report a delayed write error (network file systems).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::string tmp = path.native() + ".tmp";

  // O_NOFOLLOW: a symbolic link planted under the temporary name must not
  // redirect the secret it is about to hold.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return unexpected(last_error());
  // The mode given to open only applies to a new file; a leftover one keeps
  // whatever it had, and the content may be a session token.
  if (::fchmod(fd.get(), 0600) != 0) return unexpected(last_error());

  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return unexpected(last_error());
  if (fd.close() != 0) return unexpected(last_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(last_error());
  return {};
}

}  // namespace korvel_core
