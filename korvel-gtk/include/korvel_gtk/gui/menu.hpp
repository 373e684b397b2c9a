#pragma once
// The tray menu, built afresh from the tray's state each time it is needed.
// Signed in: ["Browse"] ["Statistics"] ["Autostart"], separator, "Logout",
// "Quit"; signed out: "Login", ["Autostart"], "Quit". Each item owns copies
// of what its handler needs, so a menu outlives changes of the state.

#include <gtk/gtk.h>

#include "korvel_gtk/gui/ui.hpp"

namespace korvel_gtk::gui {

// A new menu with every item shown, owned by the caller (destroy it with
// gtk_widget_destroy).
GtkWidget* build_menu(const Ui& ui);

}  // namespace korvel_gtk::gui
