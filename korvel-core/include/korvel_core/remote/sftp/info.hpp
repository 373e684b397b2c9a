#pragma once
// How an SFTP attribute block and an entry name become what the rest of the
// program sees: the FileInfo of an entry, the type of an entry, and which
// names of a folder are not part of the remote tree.

#include <cstddef>
#include <string>
#include <string_view>

#include "korvel_core/remote/file.hpp"
#include "korvel_core/remote/sftp/packets.hpp"

namespace korvel_core::remote::sftp {

// The end of every name this backend gives its own files beside a target:
// the file an upload writes before it takes the target's place, and the old
// file a move keeps aside while it replaces it. Such names are never listed.
inline constexpr std::string_view temporary_suffix = ".korvel.tmp";

// The longest name a folder entry may have on the servers met here.
inline constexpr std::size_t name_limit = 255;

// Paths beside `target` (a path as sent to the server): where an upload
// writes the new content, and where a move that replaces the target keeps
// the old file until the new one is in place. The first is the target's name
// with the suffix appended. A name that would grow past the limit that way
// is cut, at a character's start, and followed by a digest of the whole
// name, which keeps it apart from other long names with the same beginning.
std::string upload_path(std::string_view target);
std::string aside_path(std::string_view target);

// The permissions are present and name a folder, a symbolic link.
bool is_dir(const packets::Attrs& attrs);
bool is_link(const packets::Attrs& attrs);

// A name that can stand for an entry of its folder: not "." or "..", and
// free of "/" and NUL, which could only lead out of the folder.
bool usable_name(std::string_view name);
// A name that listings leave out: an unusable one, or an upload's temporary file.
bool hidden_name(std::string_view name);

// The entry's record: its name is the last component of `path` (trailing
// "/" ignored), no size for a folder and 0 for a file without one, the
// modification time in whole seconds when the block has times, and every
// permission flag set.
file::FileInfo info(std::string_view path, const packets::Attrs& attrs);

}  // namespace korvel_core::remote::sftp
