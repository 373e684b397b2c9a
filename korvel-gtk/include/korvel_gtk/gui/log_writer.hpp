#pragma once
// GLib's log output for the whole process, without the indicator library's
// chatter and GTK's harmless "thaw_toplevel_updates" warnings, which a tray
// on some desktops prints over and over.

#include <glib.h>

namespace korvel_gtk::gui {

// Whether a record with these fields is dropped.
bool silenced(const GLogField* fields, gsize count);
// Installs the writer (once per process; later calls do nothing).
void install_log_writer();

}  // namespace korvel_gtk::gui
