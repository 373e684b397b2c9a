#pragma once
// Small file helpers of the adapter: removing a cache copy whatever it is,
// and reading a whole state file with the error the system gave.

#include <filesystem>
#include <string>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_linux::adapter::utils {

using korvel_core::Expected;
using korvel_core::IoError;

// Removes what is at `path` without following a final symbolic link: a
// folder with everything below it, anything else as a single entry. A path
// that is already missing counts as removed.
Expected<void, IoError> remove_path(const std::filesystem::path& path);

// The whole content of a file; the error of the failing open or read.
Expected<std::string, IoError> read_whole(const std::filesystem::path& path);

}  // namespace korvel_linux::adapter::utils
