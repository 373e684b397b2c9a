#include "korvel_gtk/gui/probe.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace korvel_gtk::gui::probe {
namespace {

// The session bus connection is one shared object, and the indicator asks
// GLib for it right after this probe. Dropping the probe's reference, the
// last one, has GLib tear the connection down while the indicator's request
// may be handed the one going away: its proxies then get no connection and
// the icon never registers. The probe's reference is kept for the program's
// life, as the indicator keeps its own.
GDBusConnection* session_bus() {
  static GDBusConnection* kept = nullptr;
  if (kept) return kept;
  GError* error = nullptr;
  kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return kept;
}

}  // namespace

bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return false;
  }
  bool owned = false;
  if (g_variant_n_children(answer) > 0) {
    GVariant* first = g_variant_get_child_value(answer, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_BOOLEAN)) owned = g_variant_get_boolean(first);
    g_variant_unref(first);
  }
  g_variant_unref(answer);
  return owned;
}

bool xembed_host_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

}  // namespace korvel_gtk::gui::probe
