#pragma once
// Whole-file writes that readers never see half done: the configuration, the
// extended-attribute store, the queue of folder deletions and the autostart
// entry go through here.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "korvel_core/expected.hpp"

namespace korvel_core {

// At most this many symbolic links are followed from one name, as the kernel
// does; a longer chain, or a loop, fails with ELOOP.
inline constexpr int max_link_hops = 40;

// The file that `path` names once the symbolic links at its last component
// are followed, link by link: a relative link is taken relative to the folder
// the link lies in. A name that is no link comes back as it is, and so does a
// missing file, which is what a dangling link yields: the file to create.
Expected<std::filesystem::path, std::error_code> link_target(const std::filesystem::path& path);

// Writes `bytes` to the file `path` names (through symbolic links, so a
// configuration kept among a user's dotfiles stays a link) by way of the
// sibling "<target>.tmp" in the target's own folder (owner-only mode 0600,
// also when a leftover temporary file had another mode), syncs it fully and
// renames it onto the target. Returns the failing step's errno. A failure
// after the open leaves the temporary file behind and the target untouched.
Expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvel_core
