#pragma once
// The mount an instance that died leaves at its mount point. Its kernel
// connection outlives the process, and so do the attributes the kernel
// cached for the mount point, so a stat can still answer for a while; the
// mount is found in the mount table instead, and asked a question that only
// its server can answer.

#include <filesystem>

namespace korvel_linux::session {

// Detaches every dead "quorvanta" FUSE mount at `mountpoint` (stacked ones
// too), with a warning for each. Dead: its connection reports that it has
// ended, or it leaves a question unanswered for a few seconds (its process
// is gone but someone still holds its device); such a connection is aborted
// first, which frees whatever waits inside it. A mount that answers stays.
void detach_stale(const std::filesystem::path& mountpoint);

}  // namespace korvel_linux::session
