#pragma once
// Files in the data folder that only their owner may read (the ledger, the
// log, the instance lock): the folder may be open to others, and a file
// made there would otherwise take its mode from the umask.

#include <filesystem>

namespace korvel_core {

// Opens `file` with `flags` (O_CREAT and O_CLOEXEC added), creating it with
// mode 0600; an existing file that its group or others may use loses those
// permissions. The descriptor, or -1 with errno set.
int open_private(const std::filesystem::path& file, int flags);

// Takes its group's and others' permissions from `file` when it exists, and
// never creates it.
void make_private(const std::filesystem::path& file);

}  // namespace korvel_core
