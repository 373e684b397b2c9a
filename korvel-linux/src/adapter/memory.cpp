#include "korvel_linux/adapter/memory.hpp"

#include <malloc.h>

#include <mutex>

namespace korvel_linux::adapter::memory {
namespace {

// Blocks from 1 MiB on are mapped apart (transfer buffers stay below it and
// keep being reused), and an arena top past 128 KiB of free space, glibc's
// starting value, is trimmed. Setting them turns off the adjustment that
// would raise both.
constexpr int mmap_threshold = 1024 * 1024;
constexpr int trim_threshold = 128 * 1024;
// glibc gives each thread that allocates while the others hold theirs an
// arena of its own, up to eight per processor, and an arena keeps its free
// pages: the mount's thirty-odd threads (FUSE, runtime, blocking work) would
// each keep a share of every large listing they touched. Two arenas keep
// contention low for the few threads that allocate at once.
constexpr int arena_max = 2;

}  // namespace

void keep_heaps_small() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_ARENA_MAX, arena_max);
    ::mallopt(M_MMAP_THRESHOLD, mmap_threshold);
    ::mallopt(M_TRIM_THRESHOLD, trim_threshold);
  });
}

void listing_released(std::size_t entries) {
  if (entries >= large_listing) ::malloc_trim(0);
}

}  // namespace korvel_linux::adapter::memory
