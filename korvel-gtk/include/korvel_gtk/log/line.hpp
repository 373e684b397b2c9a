#pragma once
// One log record as one line of text:
//   time=2026-01-31T08:05:09Z level=INFO origin=korvel_gtk:115 message="mounted /home/a/Quorvanta"
// The message is quoted and escaped so that a line never breaks, never hides a
// character and is always valid UTF-8, whatever the message holds.

#include <chrono>
#include <string>
#include <string_view>

#include "korvel_core/log.hpp"

namespace korvel_gtk::log {

// `text` in double quotes. Backslash, double quote, tab, carriage return, line
// feed and NUL become \\ \" \t \r \n \0; other control characters, characters
// that are not printable and combining (grapheme-extending) characters become
// \u{hex}; a byte that is not part of well-formed UTF-8 becomes \xhh. Anything
// else, non-ASCII letters and single quotes included, is kept.
std::string quote(std::string_view text);

// RFC 3339 in UTC with whole seconds: 2026-01-31T08:05:09Z.
std::string format_time(std::chrono::system_clock::time_point time);

// "time={} level={} origin={} message={}" and a line feed. The origin is the
// target and the source line joined by a colon, or the target alone for a
// record without a line (line 0).
std::string format_line(const korvel_core::log::Record& record, std::chrono::system_clock::time_point time);

}  // namespace korvel_gtk::log
