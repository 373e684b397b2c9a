#pragma once
// The program's log, set up once at start-up after the instance lock is held:
// the previous log is rotated, korvel.log in the data directory is opened for
// appending, and every record of the korvel_core::log facade is written as one
// line (log/line.hpp) to standard output and to the file, filtered by the
// variable KORVEL_LOG or the default filter (log/filter.hpp).

#include <cstdint>
#include <filesystem>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_gtk::log {

// A log strictly larger than this becomes korvel.log.1 at the next start.
inline constexpr std::uintmax_t rotate_above = 5'242'880;

// Replaces korvel.log.1 by korvel.log when korvel.log is larger than
// `rotate_above`. Failures are ignored: the program then appends to the old log.
void rotate(const std::filesystem::path& dir);

// Rotates, opens korvel.log and installs the filter and the output. An error
// only when the file cannot be opened; nothing is installed then.
korvel_core::Expected<void, korvel_core::IoError> init(const std::filesystem::path& dir);

// Waits for a line being written by another thread to be complete; called
// before the process ends. Lines are never buffered, so nothing else is due.
void flush();

}  // namespace korvel_gtk::log
