#pragma once
// Entry names as remote listings give them. A name is used as one component
// of a local path below the cache folder and as a child in the mount, so a
// name that could alias another path, climb out of the folder or exceed what
// a file name may hold is never let through, and a folder never shows one
// name twice.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/remote/file.hpp"

namespace korvel_core::remote::names {

// The longest file name Linux takes, in bytes: a longer one can be neither
// a child in the mount (the kernel refuses the whole folder over it) nor a
// cache copy.
inline constexpr std::size_t max_bytes = 255;

// Not empty, not "." or "..", and without '/' or a NUL byte.
bool is_safe(std::string_view name);
// Safe, and no longer than `max_bytes`: a name that can be a child.
bool is_child(std::string_view name);

// The entries of a listing of `folder` (its server path) that can be its
// children, in their order: an entry whose name cannot be a child is dropped
// and logged as a warning; of entries that share a name the first is kept,
// as a server that lists each name once would have answered, and the others
// are logged at debug. Each kind logs its first 16 entries of a listing one
// by one and the rest as one count.
std::vector<file::FileInfo> children(std::vector<file::FileInfo> entries, std::string_view folder);

// The longest start of `name` of at most `bytes` bytes that does not end
// inside a UTF-8 character: where a name must give up its end to fit.
std::string_view cut(std::string_view name, std::size_t bytes);

// Sixteen hex digits that stand for `name` where the name itself leaves no
// room (a sibling's suffix on a name of the longest length). A 64-bit FNV-1a,
// the same at every run, so a file named after it is found again.
std::string digest(std::string_view name);

}  // namespace korvel_core::remote::names
