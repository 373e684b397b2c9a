#pragma once
// Which tray hosts the desktop session has: a StatusNotifier watcher on the
// session bus (for the indicator), and an XEmbed system tray on the screen
// (for the legacy status icon). Both asked once, at the tray's start.

namespace korvel_gtk::gui::probe {

// The session bus has an owner of org.kde.StatusNotifierWatcher. Any D-Bus
// error counts as no.
bool watcher_present();
// An X client owns the default screen's _NET_SYSTEM_TRAY_S<n> selection.
// Needs GTK initialised; false on a display that is not X11.
bool xembed_host_present();

}  // namespace korvel_gtk::gui::probe
