#pragma once
// The activity dashboard: a small window, opened and closed from the tray like
// a popup, showing the traffic of the last seconds and the recent transfers.

#include <memory>
#include <optional>

namespace korvel_core::activity {
class Activity;
}

namespace korvel_gtk::gui {

// Where the legacy status icon wants the window, in screen pixels: x is the
// window's horizontal centre, y its top edge.
struct Placement {
  int x = 0;
  int y = 0;
};

// Opens the dashboard over `activity`, or closes it when it is open. Without
// a hint the window manager places it. Runs on the thread of the GTK main loop.
void show_stats(std::shared_ptr<korvel_core::activity::Activity> activity, std::optional<Placement> hint);

}  // namespace korvel_gtk::gui
