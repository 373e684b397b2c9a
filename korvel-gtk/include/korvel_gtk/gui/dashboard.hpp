#pragma once
// The activity dashboard: a small window, opened and closed from the tray like
// a popup, showing the traffic of the last seconds and the recent transfers.

#include <memory>
#include <optional>

#include "korvel_gtk/gui/placement.hpp"

namespace korvel_core::activity {
class Activity;
}

namespace korvel_gtk::gui {

// Opens the dashboard over `activity`, or closes it when it is open. The
// hint, from the legacy status icon, is in screen pixels: x the window's
// horizontal centre, y its top edge. Without one the window manager places it. Runs on the thread of the GTK main loop.
void show_stats(std::shared_ptr<korvel_core::activity::Activity> activity, std::optional<Hint> hint);

// An open dashboard shows `activity` from now on; nothing when none is open.
// Runs on the thread of the GTK main loop.
void follow_stats(std::shared_ptr<korvel_core::activity::Activity> activity);

}  // namespace korvel_gtk::gui
