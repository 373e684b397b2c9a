// Inodes that keep the version their readers opened when the path moves on.

#include "versions.hpp"

#include <algorithm>
#include <vector>

#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/fs.hpp"

namespace korvel_linux::wire {
namespace {
constexpr std::string_view log_target = "korvel_linux::wire";
}  // namespace

bool left_by_path(Wire& wire, std::uint64_t ino, const RelPath& path, std::uint64_t except) {
  const std::vector<std::uint64_t> holders = wire.handles_of(ino);
  // With no holders, or only `except` itself, there is no other reader to keep a version for, so
  // the inode stays.
  if (holders.empty() || (holders.size() == 1 && holders.front() == except)) return false;
  adapter::fs::Fs fs(wire.adapter());
  std::vector<adapter::fs::FileKey> kept;
  for (auto fh : holders) {
    if (fh == except) continue;
    auto key = fs.kept_file(fh);
    // One holder with no kept file to name is enough to keep the inode on the path.
    if (!key) return false;
    kept.push_back(*key);
  }
  auto served = fs.served_file(path);
  if (!served) return false;
  // `served` nests two optionals: an empty outer one (no listing) kept the inode above; an empty
  // inner one (the path serves nothing) goes on to detach; all kept files equal to the served one
  // means nothing changed.
  if (*served && std::all_of(kept.begin(), kept.end(), [&](const auto& key) { return key == **served; }))
    return false;
  // Wire::detach checks the open handles again under its own lock and may still refuse.
  if (!wire.detach(ino, path, holders)) return false;
  KLOG_DEBUG("{}: another version took the place of the one open as inode {}", path, ino);
  return true;
}

}  // namespace korvel_linux::wire
