#include "korvel_core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel_core {
namespace {

// A file made by an earlier version, or by hand, keeps its mode until
// someone changes it. A file the user does not own stays as it is: only its
// owner may change it, and opening it still works.
void drop_shared_permissions(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 07700);
}

}  // namespace

int open_private(const std::filesystem::path& file, int flags) {
  const int fd = ::open(file.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) drop_shared_permissions(fd);
  return fd;
}

void make_private(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  drop_shared_permissions(fd);
  ::close(fd);
}

}  // namespace korvel_core
