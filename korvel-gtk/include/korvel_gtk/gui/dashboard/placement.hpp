#pragma once
// Where a dashboard opened from the legacy status icon goes: centred on the
// icon, kept 8 pixels inside the screen's left and right edges.

#include <optional>

namespace korvel_gtk::gui::dashboard {

// The left edge for a window `width` wide centred on `centre_x`; with no
// screen known there is no right-hand limit.
int left_edge(int centre_x, int width, std::optional<int> screen_width);

}  // namespace korvel_gtk::gui::dashboard
