#pragma once
// What the mount tells the kernel about a path: the attribute record built
// from the adapter's size, folder flag and time, and the errno an adapter
// error becomes.

#include <sys/stat.h>

#include <cstdint>

#include "korvel_core/io_error.hpp"
#include "korvel_linux/adapter/fs.hpp"

namespace korvel_linux::wire {

// Entries and attributes stay in the kernel's caches this long (seconds).
inline constexpr double attr_ttl = 5.0;

// Mode 0755 for a folder, 0644 for a file, one link, blocks of 512 bytes
// rounded up, all times the modification time, I/O blocks of 4096.
struct stat attributes(std::uint64_t ino, const adapter::fs::Attr& attr, uid_t uid, gid_t gid);

// The error's own positive errno, else EIO.
int errno_of(const korvel_core::IoError& error);

}  // namespace korvel_linux::wire
