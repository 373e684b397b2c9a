#pragma once
// Whole-file writes that readers never see half done: the configuration, the
// extended-attribute store and the queue of folder deletions go through here.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "korvel_core/expected.hpp"

namespace korvel_core {

// Writes `bytes` to the sibling "<path>.tmp" (owner-only mode 0600, also when a
// leftover temporary file had another mode), syncs it fully and renames it onto
// `path`. Returns the failing step's errno. A failure after the open leaves the
// temporary file behind and `path` untouched.
Expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvel_core
