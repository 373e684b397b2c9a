#pragma once
// Entry names as remote listings give them. A name is used as one component
// of a local path below the cache folder, so a name that could alias another
// path or climb out of the folder is never let through.

#include <string_view>
#include <vector>

#include "korvel_core/remote/file.hpp"

namespace korvel_core::remote::names {

// Not empty, not "." or "..", and without '/' or a NUL byte.
bool is_safe(std::string_view name);

// Keeps the entries with safe names, in order; each dropped one is logged as a
// warning naming `folder` (the listed folder's server path).
std::vector<file::FileInfo> drop_unsafe(std::vector<file::FileInfo> entries, std::string_view folder);

}  // namespace korvel_core::remote::names
