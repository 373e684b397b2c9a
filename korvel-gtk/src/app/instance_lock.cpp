/*
 * Allows one running instance per data folder by taking an exclusive, non-blocking `flock` on a
 * lock file in that folder. The lock is tied to the open descriptor, so it is released when the
 * process exits.
 */
#include "korvel_gtk/app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "korvel_core/private_file.hpp"

namespace korvel_gtk::app {

korvel_core::Expected<void, Error> instance_lock(const std::filesystem::path& dir) {
  const auto file = dir / "korvel.lock";
  const int fd = korvel_core::open_private(file, O_WRONLY);
  if (fd < 0) return korvel_core::unexpected(Error::text("korvel.lock: " + Error::os(errno).display()));
  // `LOCK_NB` makes a lock held elsewhere fail at once instead of waiting; only then is the
  // descriptor closed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return korvel_core::unexpected(
        Error::text("another instance is already running on " + dir.string() + " \u2014 quit it first"));
  }
  // Deliberately never closed: the lock lasts as long as the process.
  return {};
}

}  // namespace korvel_gtk::app
