#include "korvel_gtk/gui/placement.hpp"

namespace korvel_gtk::gui {

Hint placement_hint(int x, int y, int width, int height, int screen_height) {
  Hint hint{x + width / 2, 0};
  if (y > screen_height / 2)
    hint.y = y < 465 ? 8 : y - 456;  // a window of about 456 pixels above the icon
  else
    hint.y = y + height + 8;
  return hint;
}

}  // namespace korvel_gtk::gui
