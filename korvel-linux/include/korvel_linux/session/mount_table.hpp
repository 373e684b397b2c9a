#pragma once
// This process's mount table (/proc/self/mountinfo) as far as the session
// needs it: which file systems are mounted at a folder, and what they are.

#include <filesystem>
#include <optional>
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

// The mount point as the mount table spells it: absolute, and with the
// folder it lies in resolved. The mount point itself is never resolved,
// since that would ask its mount, which may be dead.
std::filesystem::path table_spelling(const std::filesystem::path& mountpoint);

// The mount that path lookups at `point` (as the table spells it) reach: the
// one no other mount at the same point is stacked on.
std::optional<MountEntry> top_mount(const std::filesystem::path& point);

}  // namespace korvel_linux::session
