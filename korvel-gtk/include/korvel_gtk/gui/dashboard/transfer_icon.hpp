#pragma once
// The two small pictures beside each transfer: a document with an arrow up
// (upload) or down (download), drawn in the dashboard's tint.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel_gtk::gui::dashboard {

inline constexpr int transfer_icon_width = 19;
inline constexpr int transfer_icon_height = 24;

// The drawing for `direction` (0 upload, 1 download) as SVG text with its
// black fill replaced by `tint`.
std::string transfer_svg(std::uint8_t direction, std::string_view tint);

// The drawing at 19 × 24 pixels: a new reference, or null when the image
// loader made no picture.
GdkPixbuf* transfer_icon(std::uint8_t direction, std::string_view tint);

}  // namespace korvel_gtk::gui::dashboard
