#pragma once
// Private to the mount's handlers: an inode stands for one version of a
// file. The kernel keeps one size and one set of pages per inode, so when
// another client replaces or removes a file whose inode only readers hold
// open here, the inode leaves the path, as after an unlink through the
// mount: its readers keep their version's size and pages with no link, and
// the path gets a new inode at its next lookup.

#include <cstdint>

#include "korvel_linux/wire/wire.hpp"

namespace korvel_linux::wire {

// Detaches `ino` from `path` when every file open on it, `except` aside, is
// a reader that keeps a version the path no longer serves. A writer keeps
// the inode on the path (the path's copy is the one it writes), and so
// does a reader without a version of its own, or a path whose listing
// cannot be had.
// True when the inode left the path.
bool left_by_path(Wire& wire, std::uint64_t ino, const RelPath& path, std::uint64_t except = 0);

}  // namespace korvel_linux::wire
