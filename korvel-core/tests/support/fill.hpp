#pragma once
// Fills a file system for tests of what happens when a disk is full.

#include <filesystem>

namespace korvel_test {

// Writes `file` (made afresh) until its file system has no byte left, in
// ever smaller pieces, and keeps it. The errno that stopped the writing:
// ENOSPC once the file system is full.
int fill_up(const std::filesystem::path& file);

}  // namespace korvel_test
