#pragma once
// This process's mount table (/proc/self/mountinfo) as far as the session
// needs it: which file systems are mounted at a folder, and what they are.

#include <filesystem>
#include <string>
#include <vector>

namespace korvel_linux::session {

struct MountEntry {
  int id = 0;
  int parent = 0;
  // The file system's device number; for FUSE it names the connection.
  unsigned major = 0;
  unsigned minor = 0;
  std::string point;
  std::string type;    // "fuse", "ext4", ...
  std::string source;  // the FUSE file system name, or the device
};

// The entries mounted at `point` (an absolute path as the table shows it),
// stacked mounts included, in the table's order.
std::vector<MountEntry> mounts_at(const std::filesystem::path& point);

}  // namespace korvel_linux::session
