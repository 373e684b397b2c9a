/*
 * Builds the tray's popup menu from a Ui. Signed in, it offers Browse, Statistics, Autostart and
 * Logout. Signed out, it offers Login and Autostart. Quit is always last. Items either send an
 * event through the EventLink or act directly. Each handler owns a copy of what it captured, and
 * that copy is freed with its item.
 */
#include "korvel_gtk/gui/menu.hpp"

#include <utility>

#include "korvel_gtk/gui/autostart.hpp"
#include "korvel_gtk/gui/file_manager.hpp"
#include "korvel_gtk/gui/dashboard.hpp"

namespace korvel_gtk::gui {
namespace {

namespace fs = std::filesystem;

// Connects `f` to the item's signal; the item owns `f` and frees it with
// itself.
template <typename F>
void on(GtkWidget* item, const char* signal, F f) {
  // The functor is copied to the heap for GLib's untyped user data; the destroy notify deletes it
  // when the handler is disconnected.
  auto* owned = new F(std::move(f));
  g_signal_connect_data(
      item, signal, G_CALLBACK(+[](GtkWidget* widget, gpointer data) { (*static_cast<F*>(data))(widget); }), owned,
      +[](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags(0));
}

GtkWidget* append(GtkWidget* menu, GtkWidget* item) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* event_item(GtkWidget* menu, const char* label, const EventLink& events, events::Event event) {
  GtkWidget* item = append(menu, gtk_menu_item_new_with_label(label));
  on(item, "activate", [events, event](GtkWidget*) { events.send(event); });
  return item;
}

void autostart_item(GtkWidget* menu, const Ui& ui) {
  // Without an autostart folder the item is left out entirely.
  const auto folder = autostart::folder();
  if (!folder) return;
  const fs::path file = autostart::entry_path(*folder);
  autostart::Launch launch{autostart::running_program(), ui.ctx.mount, std::nullopt};
  // A data directory goes into the launch entry only when the user gave one.
  if (ui.ctx.data_given) launch.data = ui.ctx.data;

  GtkWidget* item = append(menu, gtk_check_menu_item_new_with_label("Autostart"));
  // Set before the handler is connected: building a menu changes nothing.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), autostart::enabled(file));
  // This flag is shared with the handler. It is raised while the mark is being corrected, so the
  // "toggled" signal that the correction itself emits does not call enable or disable a second
  // time.
  auto settling = std::make_shared<bool>(false);
  on(item, "toggled", [file, launch, settling](GtkWidget* widget) {
    if (*settling) return;
    auto* check = GTK_CHECK_MENU_ITEM(widget);
    const bool wanted = gtk_check_menu_item_get_active(check);
    // The enable or disable call reports the state that results; that result is compared with what
    // the user asked for.
    const bool now = wanted ? autostart::enable(file, launch) : autostart::disable(file);
    // A write or removal that failed: the mark shows what is really there.
    if (now != wanted) {
      *settling = true;
      gtk_check_menu_item_set_active(check, now);
      *settling = false;
    }
  });
}

}  // namespace

GtkWidget* build_menu(const Ui& ui) {
  GtkWidget* menu = gtk_menu_new();
  if (ui.signed_in) {
    // Browse appears only when a file manager is found.
    if (file_manager::find()) {
      GtkWidget* browse = append(menu, gtk_menu_item_new_with_label("Browse"));
      on(browse, "activate", [mount = ui.ctx.mount](GtkWidget*) { file_manager::open_folder(mount); });
    }
    // Statistics needs both the stats flag and an activity.
    if (ui.stats && ui.activity) {
      GtkWidget* stats = append(menu, gtk_menu_item_new_with_label("Statistics"));
      on(stats, "activate", [activity = ui.activity](GtkWidget*) { show_stats(activity, std::nullopt); });
    }
    autostart_item(menu, ui);
    append(menu, gtk_separator_menu_item_new());
    event_item(menu, "Logout", ui.ctx.events, events::Event::Logout);
  } else {
    event_item(menu, "Login", ui.ctx.events, events::Event::Login);
    autostart_item(menu, ui);
  }
  event_item(menu, "Quit", ui.ctx.events, events::Event::Quit);
  // show_all is needed so the appended items are shown along with the menu.
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace korvel_gtk::gui
