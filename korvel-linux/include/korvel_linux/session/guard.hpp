#pragma once
// The guard of a mount: a small process forked beside the one that serves
// the mount, which aborts the mount's FUSE connection once that process was
// killed but cannot end.
//
// A kernel notice (an entry invalidation above all) waits for the folder's
// lock, and the kernel may hold that lock for a request still queued in the
// device. Normally the request is read and answered and the notice goes on.
// Killed in that moment (kill -9, the OOM killer), the process keeps its
// device open for as long as the notice waits, so the request is never
// failed, the lock never let go, and the process and every program inside
// the mount wait for ever. Only an abort of the connection from outside
// ends that, and the process itself is past doing anything.
//
// The guard looks a few times a second at the served process: its main
// thread gone while the process is still there is such a death (a process
// that ends normally is gone within moments), and the guard then writes to
// the connection's "abort" file in the FUSE control file system. It ends
// when the served process is gone, or when its owner stops it.

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace korvel_linux::session {

class Guard {
  struct Private {};

 public:
  // How often the served process is looked at, and for how long its main
  // thread must stay gone.
  static constexpr int look_every_ms = 100;
  static constexpr int gone_looks = 3;

  // Forks the guard of `served` for the connection numbered `connection`
  // under `connections` (where the control file system lists them, mounted
  // there by the guard when needed and allowed); none when it cannot fork.
  // Returns once the guard holds none of this process's open files.
  static std::unique_ptr<Guard> start(pid_t served, unsigned long connection,
                                      const std::filesystem::path& connections = "/sys/fs/fuse/connections");

  explicit Guard(Private, pid_t pid) : pid_(pid) {}
  // Stops the guard and reaps it.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace korvel_linux::session
