#pragma once
// Mount: one FUSE mount of a MountFs at a mount point, served by a request
// loop on a thread of its own, until it is unmounted here or from outside.
//
// Teardown keeps a safe order: the mount point is unmounted while the loop
// still serves; the session is told to exit, the loop is woken and joined,
// the request work still running is waited for and the kernel notifier
// stops; a mount still busy (something inside it) is then cut off and
// detached lazily; only then is the session destroyed, so no answer ever
// goes to a session that is gone.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_linux/session/guard.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "korvel_linux/wire/notifier.hpp"

struct fuse_session;

namespace korvel_linux::session {

// Runs `fusermount3 <flags> -- <mount point>` without a shell and waits for
// it: its exit status, or -1 when it could not be run.
int fusermount(std::string_view flags, const std::filesystem::path& mountpoint);
// The path is a mount point in this process's mount table.
bool listed_in_mount_table(const std::filesystem::path& point);

class Mount {
  struct Private {};

 public:
  // Mounts with "-o fsname=quorvanta,default_permissions" (the mounting user
  // only) and starts the request loop. The FUSE library's error otherwise.
  static korvel_core::Expected<std::unique_ptr<Mount>, korvel_core::IoError> start(
      wire::MountFs fs, const std::filesystem::path& mountpoint);

  Mount(Private, wire::MountFs fs, std::filesystem::path mountpoint);
  // Unmounts when that has not been done yet.
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::filesystem::path& mountpoint() const { return mountpoint_; }
  const wire::MountFs& fs() const { return fs_; }
  // The channel for kernel invalidations of this mount (for MountFs::watch).
  const std::shared_ptr<wire::Notifier>& notifier() const { return notifier_; }
  // The request loop has ended: the mount was removed, here or from outside.
  bool ended() const { return ended_.load(); }

  // Unmounts unless the mount has already ended, then tears the session
  // down. The unmount's error, if any; teardown happens either way. Later
  // calls do nothing.
  korvel_core::Expected<void, korvel_core::IoError> unmount();
  // Waits for the mount to end from outside, then tears the session down.
  void join();

 private:
  void loop();
  ssize_t receive(int fd, std::uint8_t* into);
  // `detach`: the mount is still attached (busy) and goes lazily.
  void teardown(bool detach);

  wire::MountFs fs_;
  std::filesystem::path mountpoint_;
  fuse_session* session_ = nullptr;
  int wake_fd_ = -1;
  std::shared_ptr<wire::Notifier> notifier_;
  std::unique_ptr<Guard> guard_;
  std::atomic<bool> ended_{false};
  bool torn_down_ = false;
  std::thread thread_;
};

}  // namespace korvel_linux::session
