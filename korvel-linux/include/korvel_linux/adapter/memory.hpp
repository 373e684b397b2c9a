#pragma once
// How the mount's process gives memory back after a large folder listing.
// A listing of hundreds of thousands of entries passes through several
// threads, each allocating from its own malloc arena, as tens of megabytes
// of short-lived blocks. By default glibc raises its thresholds after such
// blocks are freed, and from then on keeps up to 64 MiB free at the top of
// every arena for good, and never hands back the free pages between blocks
// still in use; a few large listings leave the process hundreds of
// megabytes above what it holds.

#include <cstddef>

namespace korvel_linux::adapter::memory {

// A folder of at least this many entries is large.
inline constexpr std::size_t large_listing = 10'000;

// Bounds malloc's arenas and fixes its thresholds, so large blocks stay
// mapped on their own and free arena tops are handed back. Process-wide,
// done once whoever calls it; the arena bound holds fully only when this
// runs before other threads start, as the program's entry point does.
void keep_heaps_small();

// A listing of `entries` entries has been released: when it was large, the
// free pages of every arena go back to the system.
void listing_released(std::size_t entries);

}  // namespace korvel_linux::adapter::memory
