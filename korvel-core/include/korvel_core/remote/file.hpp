#pragma once
// FileInfo: one remote directory entry, as every backend's listing and stat
// return it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel_core::remote::file {

struct FileInfo {
  std::optional<std::uint64_t> size;  // absent when the server gives none (folders as a rule)
  std::string name;                   // last component of the entry's path
  std::optional<std::chrono::system_clock::time_point> mtime;
  bool is_dir = false;
  // A flag the server does not report is true; so is every flag of a backend
  // without a permission model.
  bool can_read = true;
  bool can_write = true;
  bool can_rename = true;
  bool can_move = true;
  bool can_delete = true;

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

}  // namespace korvel_core::remote::file
