#pragma once
// The colour of the transfer names and images: the theme's text colour pushed
// a little further away from its background, so it stands out in either a
// light or a dark theme.

#include <string>

namespace korvel_gtk::gui::dashboard {

// Channels from 0 to 1.
struct Rgb {
  double red = 0;
  double green = 0;
  double blue = 0;
};

// "#rrggbb", lower case.
std::string tint_colour(Rgb foreground, Rgb base);

}  // namespace korvel_gtk::gui::dashboard
