// The dashboard window: built anew at each opening, refreshed every 300 ms
// while it exists, and closed by the toggle or shortly after it loses the
// focus to anything but its own row menu.

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "korvel_gtk/gui/dashboard.hpp"
#include "korvel_gtk/gui/dashboard/placement.hpp"
#include "korvel_gtk/gui/dashboard/rows.hpp"
#include "korvel_gtk/gui/dashboard/tint.hpp"
#include "refresh.hpp"

namespace korvel_gtk::gui {

namespace {

using dashboard::Opening;
using OpeningPtr = std::shared_ptr<Opening>;

// Both values are milliseconds: rows refresh this often, and a focus loss is checked again after
// this delay.
constexpr guint refresh_ms = 300;
constexpr guint close_delay_ms = 300;

// Applied only to the scrolled window, viewport and list. The scroller takes the theme's base
// colour with rounded corners, and the two inside it are transparent so that colour shows through.
constexpr char css[] =
    "scrolledwindow { background-color: @theme_base_color; border-radius: 10px; } "
    "viewport, list { background-color: transparent; }";

// The open window and what it shows, emptied by its "destroy".
thread_local GtkWidget* open_window = nullptr;
// Weak, so this global never keeps an opening alive; the signal and timer data hold it.
thread_local std::weak_ptr<Opening> open_opening;

// Signal and timer data that keeps the opening alive as long as it is attached.
OpeningPtr& opening_of(gpointer data) { return *static_cast<OpeningPtr*>(data); }
// A heap copy of the shared_ptr, passed as signal data. release deletes it when the handler is
// disconnected, and that ends the hold.
gpointer hold(const OpeningPtr& opening) { return new OpeningPtr(opening); }
void release(gpointer data, GClosure*) { delete static_cast<OpeningPtr*>(data); }

// What a timer knows of a window: weakly, so the timer never keeps it alive.
struct Watch {
  // Weak references read as null once the widget is finalized, so a timer that fires after the
  // window has gone can tell.
  GWeakRef window;
  GWeakRef menu;
  OpeningPtr opening;

  // The focus check passes a null opening, and the refresh timer passes a null menu.
  Watch(GtkWidget* w, GtkWidget* m, OpeningPtr o) : opening(std::move(o)) {
    g_weak_ref_init(&window, w);
    g_weak_ref_init(&menu, m);
  }
  ~Watch() {
    g_weak_ref_clear(&window);
    g_weak_ref_clear(&menu);
  }
};
// Destroy notify for both timers; it runs when the source is removed.
void drop_watch(gpointer data) { delete static_cast<Watch*>(data); }

// Refreshes on every tick while the window lives. On the first tick after the window has gone, the
// source is removed and drop_watch releases the opening. The reference taken from the weak ref
// keeps the window alive during the refresh.
gboolean tick(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  GObject* window = static_cast<GObject*>(g_weak_ref_get(&watch->window));
  if (!window) return G_SOURCE_REMOVE;
  watch->opening->refresh();
  g_object_unref(window);
  return G_SOURCE_CONTINUE;
}

// One-shot check after the delay. It closes the window only if the window is inactive and its row
// menu is not visible. Focus that moved to the menu leaves the menu visible, so the window stays.
gboolean close_unless_focused(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&watch->window));
  if (!window) return G_SOURCE_REMOVE;
  auto* menu = static_cast<GtkWidget*>(g_weak_ref_get(&watch->menu));
  const bool menu_shown = menu && gtk_widget_get_visible(menu);
  if (!gtk_window_is_active(window) && !menu_shown) gtk_window_close(window);
  if (menu) g_object_unref(menu);
  g_object_unref(window);
  return G_SOURCE_REMOVE;
}

// The focus may only be passing to the row menu or coming straight back.
gboolean on_focus_out(GtkWidget* window, GdkEvent*, gpointer menu) {
  // Each focus loss schedules its own check, close_delay_ms later, which never repeats. The event
  // propagates so GTK's own focus handling still runs.
  g_timeout_add_full(G_PRIORITY_DEFAULT, close_delay_ms, close_unless_focused,
                     new Watch(window, GTK_WIDGET(menu), nullptr), drop_watch);
  return GDK_EVENT_PROPAGATE;
}

// Signal data for the list's press handler, deleted with the handler; until then its opening field
// keeps the opening alive.
struct RowMenu {
  GtkWidget* menu;
  GtkWidget* copy;
  OpeningPtr opening;
};
void drop_row_menu(gpointer data, GClosure*) { delete static_cast<RowMenu*>(data); }

gboolean on_list_press(GtkWidget* list, GdkEventButton* event, gpointer data) {
  auto* m = static_cast<RowMenu*>(data);
  // Only presses that GDK treats as a context-menu request open the menu; any other press passes
  // on to the list.
  if (!gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent*>(event))) return GDK_EVENT_PROPAGATE;
  Opening& opening = *m->opening;
  // Cleared first, so a press below the last row leaves nothing selected and Copy greyed out.
  opening.selected.reset();
  if (GtkListBoxRow* row = gtk_list_box_get_row_at_y(GTK_LIST_BOX(list), static_cast<int>(event->y))) {
    const int index = gtk_list_box_row_get_index(row);
    // An index outside paths() leaves nothing selected.
    if (index >= 0 && static_cast<std::size_t>(index) < opening.paths().size()) {
      opening.selected = opening.paths()[static_cast<std::size_t>(index)];
    }
  }
  gtk_widget_set_sensitive(m->copy, opening.selected.has_value());
  gtk_menu_popup_at_pointer(GTK_MENU(m->menu), reinterpret_cast<GdkEvent*>(event));
  // Stops the event so the list does not also handle this press.
  return GDK_EVENT_STOP;
}

void on_copy(GtkMenuItem*, gpointer data) {
  const Opening& opening = *opening_of(data);
  if (!opening.selected) return;
  // Copies the path without leading slashes, as the row shows it.
  const std::string text = dashboard::shown_path(*opening.selected);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
}

void on_clear(GtkMenuItem*, gpointer data) {
  Opening& opening = *opening_of(data);
  opening.activity().clear();
  // Refreshed at once rather than at the next tick.
  opening.refresh();
}

void on_window_destroy(GtkWidget* window, gpointer menu) {
  // Clears the globals only while they still point to this window.
  if (open_window == window) {
    open_window = nullptr;
    open_opening.reset();
  }
  // The menu lives in a popup window of its own, which nothing else ends.
  gtk_widget_destroy(GTK_WIDGET(menu));
}

void add_style(GtkCssProvider* provider, GtkWidget* widget) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Tint from the widget's theme text colour and its theme_base_color; a theme without that colour
// falls back to white.
std::string tint_of(GtkWidget* widget) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  GdkRGBA foreground;
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &foreground);
  GdkRGBA base{1, 1, 1, 1};
  if (!gtk_style_context_lookup_color(style, "theme_base_color", &base)) base = GdkRGBA{1, 1, 1, 1};
  return dashboard::tint_colour({foreground.red, foreground.green, foreground.blue},
                                {base.red, base.green, base.blue});
}

// Width of the screen's root window, or nothing when the widget has no screen.
std::optional<int> screen_width(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (!screen) return std::nullopt;
  return gdk_window_get_width(gdk_screen_get_root_window(screen));
}

}  // namespace

// Toggles the dashboard. A call while a window is open destroys that window and returns. Otherwise
// it builds a fresh window, menu and opening.
void show_stats(std::shared_ptr<korvel_core::activity::Activity> activity, std::optional<Hint> hint) {
  if (open_window) {
    gtk_widget_destroy(open_window);
    open_window = nullptr;
    open_opening.reset();
    return;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quorvanta — activity");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 400);
  gtk_container_set_border_width(GTK_CONTAINER(window), 8);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* left = gtk_label_new(nullptr);
  gtk_widget_set_halign(left, GTK_ALIGN_START);
  GtkWidget* right = gtk_label_new(nullptr);
  gtk_widget_set_halign(right, GTK_ALIGN_END);
  gtk_label_set_width_chars(GTK_LABEL(right), 22);
  gtk_label_set_xalign(GTK_LABEL(right), 1.0);
  gtk_box_pack_start(GTK_BOX(header), left, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(header), right, FALSE, FALSE, 0);

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scrolled, TRUE);
  GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  GtkWidget* list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  gtk_container_set_border_width(GTK_CONTAINER(list), 4);
  gtk_container_add(GTK_CONTAINER(viewport), list);
  gtk_container_add(GTK_CONTAINER(scrolled), viewport);

  gtk_box_pack_start(GTK_BOX(column), header, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), scrolled, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);

  // The row menu is a separate widget, which on_window_destroy destroys.
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* copy = gtk_menu_item_new_with_label("Copy");
  GtkWidget* clear = gtk_menu_item_new_with_label("Clear");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), copy);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), clear);
  gtk_widget_show_all(menu);

  GtkCssProvider* provider = gtk_css_provider_new();
  // The CSS is fixed, so a parse failure aborts through g_error.
  if (!gtk_css_provider_load_from_data(provider, css, -1, nullptr)) g_error("valid activity container CSS");
  for (GtkWidget* w : {scrolled, viewport, list}) add_style(provider, w);
  // Each style context took its own reference to the provider, so this one can be dropped.
  g_object_unref(provider);

  // The tint is read from the list's style before the window is shown.
  auto opening = std::make_shared<Opening>(std::move(activity), GTK_LIST_BOX(list), GTK_LABEL(left),
                                           GTK_LABEL(right), tint_of(list));

  // The menu is passed so that the delayed check can see whether it is showing.
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), menu);
  g_signal_connect_data(list, "button-press-event", G_CALLBACK(on_list_press),
                        new RowMenu{menu, copy, opening}, drop_row_menu, GConnectFlags{});
  // The Copy and Clear handlers each hold the opening through hold() and release.
  g_signal_connect_data(copy, "activate", G_CALLBACK(on_copy), hold(opening), release, GConnectFlags{});
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), menu);

  // One refresh now, so the window appears filled rather than after the first tick.
  opening->refresh();
  g_signal_connect_data(clear, "activate", G_CALLBACK(on_clear), hold(opening), release, GConnectFlags{});
  // This timer holds the opening strongly but the window only weakly.
  g_timeout_add_full(G_PRIORITY_DEFAULT, refresh_ms, tick, new Watch(window, nullptr, opening), drop_watch);

  // First placement, before the real width is known: the default width of 380 is centred on the
  // hint, at x - 190.
  if (hint) gtk_window_move(GTK_WINDOW(window), hint->x - 190, hint->y);

  // Recorded before show_all, so a toggle or follow_stats from here on finds this window.
  open_window = window;
  open_opening = opening;
  gtk_widget_show_all(window);
  int width = 0;
  int height = 0;
  // The size after show_all is the width used for the final placement.
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  gtk_window_resize(GTK_WINDOW(window), width, height);

  // Placed again using the actual width and the screen width, when it is known.
  if (hint)
    gtk_window_move(GTK_WINDOW(window), dashboard::left_edge(hint->x, width, screen_width(window)), hint->y);
}

// Switches the open window to a new activity. It does nothing when no window is open or the
// activity is null.
void follow_stats(std::shared_ptr<korvel_core::activity::Activity> activity) {
  if (auto opening = open_opening.lock(); opening && activity) opening->follow(std::move(activity));
}

}  // namespace korvel_gtk::gui
