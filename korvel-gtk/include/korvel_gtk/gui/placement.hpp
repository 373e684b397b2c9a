#pragma once
// Where a window opened from the legacy tray icon goes: centred under an icon
// in the upper half of the screen, above one in the lower half.

namespace korvel_gtk::gui {

struct Hint {
  int x;
  int y;
  friend bool operator==(const Hint&, const Hint&) = default;
};

// The icon's area on a screen `screen_height` pixels high.
Hint placement_hint(int x, int y, int width, int height, int screen_height);

}  // namespace korvel_gtk::gui
