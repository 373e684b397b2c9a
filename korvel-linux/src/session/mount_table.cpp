// Reading /proc/self/mountinfo.

#include "korvel_linux/session/mount_table.hpp"

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace korvel_linux::session {
namespace {

bool octal(char c) { return c >= '0' && c <= '7'; }

// The table writes blanks, tabs, line feeds and backslashes as "\ooo".
std::string unescape(const std::string& field) {
  // A backslash followed by fewer than three octal digits is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      // For example, "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

// Returns every entry whose unescaped mount point equals the given path exactly, in the table's
// order. Lines that do not parse are skipped, and an unreadable table gives an empty list.
std::vector<MountEntry> mounts_at(const std::filesystem::path& point) {
  std::vector<MountEntry> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // "id parent major:minor root point options [optional fields...] - type source super-options"
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountEntry e;
    std::string device, root, mounted_on, options, field;
    if (!(fields >> e.id >> e.parent >> device >> root >> mounted_on >> options)) continue;
    if (unescape(mounted_on) != point.native()) continue;
    // The number of optional fields varies, so they are skipped up to the lone "-" that comes
    // before the type.
    while (fields >> field && field != "-") {
    }
    if (!(fields >> e.type >> e.source)) continue;
    // For example, "0:53" gives major 0 and minor 53.
    if (std::sscanf(device.c_str(), "%u:%u", &e.major, &e.minor) != 2) continue;
    e.point = unescape(mounted_on);
    e.source = unescape(e.source);
    found.push_back(std::move(e));
  }
  return found;
}

// Gives the spelling the table uses: absolute and normalized, with a trailing slash dropped
// ("/mnt/x/" becomes "/mnt/x"). Only the parent is resolved through links, so the mount point
// itself is never looked up. If the parent cannot be resolved, the normalized path is returned.
std::filesystem::path table_spelling(const std::filesystem::path& mountpoint) {
  std::error_code ec;
  std::filesystem::path point = std::filesystem::absolute(mountpoint, ec).lexically_normal();
  if (ec) return mountpoint;
  if (point.filename().empty()) point = point.parent_path();
  const std::filesystem::path parent = std::filesystem::canonical(point.parent_path(), ec);
  return ec ? point : parent / point.filename();
}

// Mounts stacked on one point chain by parent: with ids 40 and 55, where 55's parent is 40, entry
// 40 is covered and 55 is returned. An empty stack gives nothing.
std::optional<MountEntry> top_mount(const std::filesystem::path& point) {
  const auto stack = mounts_at(point);
  for (const auto& e : stack) {
    const bool covered =
        std::any_of(stack.begin(), stack.end(), [&](const MountEntry& other) { return other.parent == e.id; });
    if (!covered) return e;
  }
  return std::nullopt;
}

}  // namespace korvel_linux::session
