#pragma once
// The mount a crashed instance leaves behind: a child process mounts a tiny
// FUSE file system named "quorvanta" and is killed with SIGKILL. Every
// process this starts is killed when the object goes; the mount itself is
// left for the test's own guard to detach.

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace korvel_test {

class DeadMount {
 public:
  // Mounts at `point` (an absolute path) from a child process. With
  // `device_kept`, a second process keeps the FUSE device open after the
  // child dies, so the kernel never ends the connection by itself: requests
  // to it wait for an answer that never comes.
  DeadMount(const std::filesystem::path& point, bool device_kept);
  ~DeadMount();
  DeadMount(const DeadMount&) = delete;
  DeadMount& operator=(const DeadMount&) = delete;

  // The child has mounted and serves.
  bool serving() const { return serving_; }
  // Kills the serving child and waits for it.
  void kill();

 private:
  pid_t server_ = -1;
  pid_t keeper_ = -1;
  bool serving_ = false;
};

// A child process that calls statfs on `path` and exits with the errno it
// got (0 when it succeeded); killed when the object goes.
class Prober {
 public:
  explicit Prober(const std::filesystem::path& path);
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // The child waits inside the file system for an answer.
  bool waiting_on_fuse() const;
  // Its exit status once it ended within `limit`, or -1.
  int ended_with(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

}  // namespace korvel_test
