#pragma once
// What each row of the dashboard's transfer list says, and the order of the
// rows: plain text and Pango markup, no widgets.

#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/activity.hpp"

namespace korvel_gtk::gui::dashboard {

// Failed transfers first, then running, then finished ones; within each
// group the snapshot's own order (newest first) stays.
std::vector<korvel_core::activity::Transfer> in_row_order(
    std::vector<korvel_core::activity::Transfer> transfers);

// "Uploading · 512B / 1.5KB", "Downloaded · Δ1.2KB of 5.0MB", "Failed · {error}".
std::string row_line(const korvel_core::activity::Transfer& transfer);

// The path as a person reads it and as "Copy" hands it on: without its
// leading slashes.
std::string shown_path(std::string_view path);

// The name label's markup: the shown path, escaped, in `tint` and monospace.
std::string name_markup(std::string_view path, std::string_view tint);

// The dim small monospace markup of a row's line, escaped.
std::string line_markup(std::string_view line);

// Text made safe inside Pango markup; bytes that are not UTF-8 become U+FFFD,
// since a label refuses markup that is not valid UTF-8 and would show nothing.
std::string escape_markup(std::string_view text);

}  // namespace korvel_gtk::gui::dashboard
