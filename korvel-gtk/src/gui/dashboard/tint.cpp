// The dashboard's tint colour from the theme's text and base colours.

#include "korvel_gtk/gui/dashboard/tint.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvel_gtk::gui::dashboard {

namespace {

int channel(double foreground, double base) {
  const double value = std::clamp(foreground + 0.35 * (foreground - base), 0.0, 1.0);
  return static_cast<int>(value * 255.0);
}

}  // namespace

std::string tint_colour(Rgb foreground, Rgb base) {
  return fmt::format("#{:02x}{:02x}{:02x}", channel(foreground.red, base.red),
                     channel(foreground.green, base.green), channel(foreground.blue, base.blue));
}

}  // namespace korvel_gtk::gui::dashboard
