// Placement arithmetic of the dashboard next to the legacy status icon.

#include "korvel_gtk/gui/dashboard/placement.hpp"

#include <algorithm>

namespace korvel_gtk::gui::dashboard {

namespace {
constexpr int margin = 8;
}

int left_edge(int centre_x, int width, std::optional<int> screen_width) {
  const int left = centre_x - width / 2;
  if (left < margin) return margin;
  if (!screen_width) return left;
  return std::min(left, std::max(*screen_width - width - margin, margin));
}

}  // namespace korvel_gtk::gui::dashboard
