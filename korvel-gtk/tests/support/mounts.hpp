#pragma once
// The test's view of FUSE mounts: whether a folder is a mount point now, and
// a guard that detaches whatever is still mounted there when it goes, so a
// failing test never leaves a mount behind.

#include <filesystem>

namespace korvel_test {

// `dir` (an absolute path) is the mount point of a mount with the file
// system name "quorvanta".
bool mounted(const std::filesystem::path& dir);
// How many such mounts are stacked at `dir`.
int mounts_at(const std::filesystem::path& dir);

class MountGuard {
 public:
  explicit MountGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Lazily detaches every mount still at the folder.
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

 private:
  std::filesystem::path dir_;
};

}  // namespace korvel_test
