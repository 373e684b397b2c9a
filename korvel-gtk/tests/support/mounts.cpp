/*
 * Counts the mounts with source "quorvanta" at a folder by reading /proc/self/mounts; MountGuard
 * detaches them on destruction.
 */
#include "support/mounts.hpp"

#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <string>

namespace korvel_test {
namespace {

// /proc/self/mounts escapes blanks, tabs, line feeds and backslashes as octal.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      // Three octal digits follow the backslash: "\040" is 32, a blank.
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

bool mounted(const std::filesystem::path& dir) { return mounts_at(dir) > 0; }

int mounts_at(const std::filesystem::path& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    // Compared as text, so `dir` must match the kernel's spelling exactly.
    if (source == "quorvanta" && unescape(target) == dir.string()) ++n;
  }
  return n;
}

MountGuard::~MountGuard() {
  // Each lazy detach removes the top of a stack; at most eight passes.
  for (int i = 0; i < 8 && mounted(dir_); ++i) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace korvel_test
