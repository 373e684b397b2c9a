// The dashboard as a real window on a private X server: the toggle, the rows
// it shows, the refresh that leaves unchanged rows alone, the row menu's Copy
// (read back through the real clipboard) and Clear, and closing when the
// focus goes elsewhere.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/activity.hpp"
#include "korvel_gtk/gui/dashboard.hpp"
#include "support/desktop.hpp"

// Last: the X headers define names (None, Status) that clash with the ones above.
#include <gdk/gdkx.h>

namespace {

namespace activity = korvel_core::activity;
namespace fs = std::filesystem;
using activity::Activity;
using korvel_gtk::gui::Hint;
using korvel_gtk::gui::show_stats;
using korvel_test::Desktop;
using namespace std::chrono_literals;

constexpr const char* title = "Quorvanta — activity";

// Runs the main loop until `done` holds or `limit` passes; whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

GtkWindow* find_window(const char* wanted) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && std::string(t) == wanted) found = GTK_WINDOW(it->data);
  }
  g_list_free(all);
  return found;
}

GtkWindow* dashboard() { return find_window(title); }

// Depth first, the first widget under `root` that `wanted` accepts.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& wanted) {
  if (wanted(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* it = children; it && !found; it = it->next) found = find_widget(GTK_WIDGET(it->data), wanted);
  g_list_free(children);
  return found;
}

void collect(GtkWidget* root, const std::function<bool(GtkWidget*)>& wanted, std::vector<GtkWidget*>& out) {
  if (wanted(root)) out.push_back(root);
  if (!GTK_IS_CONTAINER(root)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* it = children; it; it = it->next) collect(GTK_WIDGET(it->data), wanted, out);
  g_list_free(children);
}

GtkListBox* list_of(GtkWindow* window) {
  return GTK_LIST_BOX(find_widget(GTK_WIDGET(window), [](GtkWidget* w) { return GTK_IS_LIST_BOX(w); }));
}

std::vector<GtkWidget*> rows_of(GtkWindow* window) {
  std::vector<GtkWidget*> rows;
  GList* children = gtk_container_get_children(GTK_CONTAINER(list_of(window)));
  for (GList* it = children; it; it = it->next) rows.push_back(GTK_WIDGET(it->data));
  g_list_free(children);
  return rows;
}

// The texts a person reads in `root`, in order.
std::vector<std::string> texts(GtkWidget* root) {
  std::vector<GtkWidget*> labels;
  collect(
      root, [](GtkWidget* w) { return GTK_IS_LABEL(w); }, labels);
  std::vector<std::string> out;
  for (GtkWidget* l : labels) out.emplace_back(gtk_label_get_text(GTK_LABEL(l)));
  return out;
}

std::vector<std::vector<std::string>> row_texts(GtkWindow* window) {
  std::vector<std::vector<std::string>> out;
  for (GtkWidget* row : rows_of(window)) out.push_back(texts(row));
  return out;
}

// The header's two labels: the sparkline and the rate line.
std::vector<std::string> header_texts(GtkWindow* window) {
  GtkWidget* column = gtk_bin_get_child(GTK_BIN(window));
  GList* children = gtk_container_get_children(GTK_CONTAINER(column));
  GtkWidget* header = GTK_WIDGET(children->data);
  g_list_free(children);
  return texts(header);
}

std::string xid(GtkWindow* window) {
  return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))));
}

// A clock the test moves by hand.
struct FakeClock {
  std::int64_t now = 1'700'000'000;
  Activity::Clock fn() {
    return [this] { return now; };
  }
};

class Dashboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << desktop_->display();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void TearDown() override {
    // Held while destroying: the dashboard takes its menu's popup window along.
    GList* all = gtk_window_list_toplevels();
    g_list_foreach(
        all, [](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
    for (GList* it = all; it; it = it->next) {
      if (gtk_window_get_window_type(GTK_WINDOW(it->data)) == GTK_WINDOW_TOPLEVEL) {
        gtk_widget_destroy(GTK_WIDGET(it->data));
      }
    }
    g_list_free_full(all, g_object_unref);
    // Leaves the toggle closed for the next test.
    pump_for(50ms);
  }

  const Desktop& desktop() { return *desktop_; }

  std::shared_ptr<Activity> fresh() { return std::make_shared<Activity>(clock_.fn()); }

  // Opens the dashboard, waits until it is on the screen and gives it the
  // focus. Without a window manager the X focus would otherwise follow the
  // pointer, and leave the window whenever the row menu is under it.
  GtkWindow* open(const std::shared_ptr<Activity>& a, std::optional<Hint> hint = std::nullopt) {
    show_stats(a, hint);
    GtkWindow* w = dashboard();
    if (!w) return nullptr;
    const bool shown = pump_until([&] {
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
      return g && gdk_window_is_viewable(g) && gtk_widget_get_mapped(GTK_WIDGET(list_of(w)));
    });
    if (!shown) return nullptr;
    gdk_display_sync(gdk_display_get_default());
    focus(w);
    return pump_until([&] { return gtk_window_is_active(w); }) ? w : nullptr;
  }

  void run(const std::vector<std::string>& args) {
    const auto r = desktop().run(args);
    ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << "; see " << desktop().log();
  }

  // A real right-click at (x, y) in `window`, through the X server; whether
  // the row menu came up. The menu's keyboard grab takes the focus from the
  // window: the close timer that starts is let run out while the menu is still
  // up, so that closing the menu later does not race it.
  bool pop_menu_at(GtkWindow* window, int x, int y) {
    run({"xdotool", "mousemove", "--window", xid(window), std::to_string(x), std::to_string(y), "click",
         "3"});
    if (!pump_until([&] { return row_menu() != nullptr; })) return false;
    pump_for(450ms);
    return row_menu() != nullptr;
  }

  // The same on the middle of `row`.
  bool pop_row_menu(GtkWindow* window, GtkWidget* row) {
    // A row made by the last refresh has its place only after the next layout.
    if (!pump_until([&] { return gtk_widget_get_mapped(row) && gtk_widget_get_allocated_height(row) > 1; })) {
      return false;
    }
    pump_for(50ms);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(row, GTK_WIDGET(window), 20, gtk_widget_get_allocated_height(row) / 2,
                                     &x, &y);
    return pop_menu_at(window, x, y);
  }

  // Where the X server has the window: left, top, width.
  std::array<int, 3> geometry(GtkWindow* window) {
    const auto r = desktop().run({"xdotool", "getwindowgeometry", "--shell", xid(window)});
    std::array<int, 3> g{-1, -1, -1};
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) g[0] = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) g[1] = std::stoi(line.substr(2));
      if (line.rfind("WIDTH=", 0) == 0) g[2] = std::stoi(line.substr(6));
    }
    return g;
  }

  // A window of another program's kind to take the focus away.
  GtkWindow* other_window() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), "other");
    gtk_window_set_default_size(GTK_WINDOW(w), 100, 100);
    gtk_window_move(GTK_WINDOW(w), 600, 400);
    gtk_widget_show_all(w);
    pump_until([&] { return gdk_window_is_viewable(gtk_widget_get_window(w)); });
    gdk_display_sync(gdk_display_get_default());
    return GTK_WINDOW(w);
  }

  // What `xdotool windowfocus --sync` does (without a window manager GDK sets
  // the X input focus), from this process: no program to start, so a focus
  // that must come back within 300 ms does.
  void focus(GtkWindow* window) {
    gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(window)), GDK_CURRENT_TIME);
    gdk_display_sync(gdk_display_get_default());
  }

  // The row menu while it is popped up.
  GtkMenu* row_menu() {
    GtkMenu* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
      if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) found = GTK_MENU(child);
    }
    g_list_free(all);
    return found;
  }

  GtkWidget* menu_item(GtkMenu* menu, const std::string& label) {
    return find_widget(GTK_WIDGET(menu), [&](GtkWidget* w) {
      return GTK_IS_MENU_ITEM(w) && gtk_menu_item_get_label(GTK_MENU_ITEM(w)) == label;
    });
  }

  // What another program reads from the clipboard; the main loop runs
  // meanwhile, since this process has to answer it.
  std::string clipboard() {
    auto reading = std::async(std::launch::async, [this] {
      return desktop().run({"xclip", "-o", "-selection", "clipboard"}).out;
    });
    pump_until([&] { return reading.wait_for(0s) == std::future_status::ready; }, 10s);
    return reading.get();
  }

  FakeClock clock_;

 private:
  static Desktop* desktop_;
};

Desktop* Dashboard::desktop_ = nullptr;

TEST_F(Dashboard, ToggleOpensClosesAndOpensAgain) {
  auto a = fresh();
  GtkWindow* first = open(a);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first)));

  show_stats(a, std::nullopt);
  EXPECT_EQ(dashboard(), nullptr);

  EXPECT_NE(open(a), nullptr);
  show_stats(a, std::nullopt);
  EXPECT_EQ(dashboard(), nullptr);
}

TEST_F(Dashboard, NoTransfersShowOneDimRowAndNoCopy) {
  GtkWindow* w = open(fresh());
  ASSERT_NE(w, nullptr);
  const auto rows = rows_of(w);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(texts(rows[0]), std::vector<std::string>{"⊘"});
  EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(rows[0])));
  EXPECT_FALSE(gtk_list_box_row_get_selectable(GTK_LIST_BOX_ROW(rows[0])));
  EXPECT_EQ(header_texts(w), (std::vector<std::string>{std::string(24, ' '), "↓0B/s ↑0B/s"}));

  ASSERT_TRUE(pop_row_menu(w, rows[0]));
  GtkMenu* menu = row_menu();
  ASSERT_NE(menu_item(menu, "Copy"), nullptr);
  ASSERT_NE(menu_item(menu, "Clear"), nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(menu_item(menu, "Copy")));
  EXPECT_TRUE(gtk_widget_get_sensitive(menu_item(menu, "Clear")));
  run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(pump_until([&] { return row_menu() == nullptr; }));
}

// Four transfers, newest first: a finished upload, a failed download, a
// running upload and a finished delta download.
std::shared_ptr<Activity> four_transfers(std::shared_ptr<Activity> a) {
  const auto delta = a->begin("/docs/report.pdf", activity::download, 5'000'000);
  a->mode(delta, activity::delta);
  a->wire(delta, 1200);
  a->finish(delta, {});
  const auto running = a->begin("/a&b/c.txt", activity::upload, 1500);
  a->progress(running, 512);
  const auto failed = a->begin("/photos/cat.jpg", activity::download, 3000);
  a->finish(failed, korvel_core::unexpected(std::string("connection reset")));
  const auto done = a->begin("/notes.txt", activity::upload, 900);
  a->finish(done, {});
  return a;
}

TEST_F(Dashboard, RowsFailedRunningDoneWithTheirTexts) {
  auto a = four_transfers(fresh());
  GtkWindow* w = open(a);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(row_texts(w), (std::vector<std::vector<std::string>>{
                              {"photos/cat.jpg", "Failed · connection reset"},
                              {"a&b/c.txt", "Uploading · 512B / 1.5KB"},
                              {"notes.txt", "Uploaded · 900B"},
                              {"docs/report.pdf", "Downloaded · Δ1.2KB of 5.0MB"},
                          }));
  // 1200 bytes in the current second, averaged over five.
  EXPECT_EQ(header_texts(w)[1], "↓240B/s ↑0B/s");
  EXPECT_EQ(header_texts(w)[0], std::string(23, ' ') + "█");

  for (GtkWidget* row : rows_of(w)) {
    auto* image = GTK_IMAGE(find_widget(row, [](GtkWidget* x) { return GTK_IS_IMAGE(x); }));
    ASSERT_NE(image, nullptr);
    GdkPixbuf* picture = gtk_image_get_pixbuf(image);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 19);
    EXPECT_EQ(gdk_pixbuf_get_height(picture), 24);
  }
}

TEST_F(Dashboard, HeaderShowsTheLast24SecondsAndTheRates) {
  auto a = four_transfers(fresh());
  const auto down = a->begin("/videos/holiday.mp4", activity::download, 80'000'000);
  const auto up = a->begin("/backup/photos.tar", activity::upload, 12'000'000);
  // A busy second 29 s ago: too old to show or to set the scale.
  a->wire(down, 50'000);
  // Then the last eight seconds, growing.
  clock_.now += 22;
  for (std::uint64_t k = 1; k <= 8; ++k, ++clock_.now) {
    a->wire(down, k * 600);
    a->wire(up, k * 400);
  }
  --clock_.now;
  a->progress(down, 31'400'000);
  a->progress(up, 2'100'000);

  GtkWindow* w = open(a);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(header_texts(w),
            (std::vector<std::string>{std::string(16, ' ') + "▂▃▄▅▆▇██", "↓3.6KB/s ↑2.4KB/s"}));
  EXPECT_EQ(rows_of(w).size(), 6u);

  // Set KORVEL_SCREENSHOTS to a folder to keep a picture of the window.
  if (const char* keep = std::getenv("KORVEL_SCREENSHOTS")) {
    EXPECT_TRUE(desktop().screenshot(fs::path(keep) / "dashboard.png", xid(w)));
  }
}

TEST_F(Dashboard, PlacedCentredOnTheHintInsideTheScreen) {
  // The screen is 1024 pixels wide.
  struct Case {
    const char* name;
    Hint hint;
    std::function<void(int left, int width)> check;
  };
  const Case cases[] = {
      {"centred", {500, 40}, [](int left, int width) { EXPECT_EQ(left, 500 - width / 2); }},
      {"kept off the right edge",
       {1010, 700},
       [](int left, int width) { EXPECT_EQ(left + width, 1024 - 8); }},
      {"kept off the left edge", {20, 0}, [](int left, int) { EXPECT_EQ(left, 8); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkWindow* w = open(fresh(), c.hint);
    ASSERT_NE(w, nullptr);
    const auto g = geometry(w);
    EXPECT_GT(g[2], 300);
    c.check(g[0], g[2]);
    EXPECT_EQ(g[1], c.hint.y);
    show_stats(nullptr, std::nullopt);
    ASSERT_EQ(dashboard(), nullptr);
  }
}

TEST_F(Dashboard, RefreshRebuildsRowsOnlyWhenTheActivityChanged) {
  auto a = fresh();
  const auto id = a->begin("/big.iso", activity::download, 2'000'000);
  a->wire(id, 5000);
  GtkWindow* w = open(a);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(header_texts(w)[1], "↓1.0KB/s ↑0B/s");
  GtkListBox* list = list_of(w);
  const auto before = rows_of(w);
  for (GtkWidget* row : before) g_object_ref(row);

  // Time passes without a change: the header follows, the rows stay.
  clock_.now += 10;
  ASSERT_TRUE(pump_until([&] { return header_texts(w)[1] == "↓0B/s ↑0B/s"; }));
  pump_for(700ms);
  EXPECT_EQ(rows_of(w), before);
  for (GtkWidget* row : before) EXPECT_EQ(gtk_widget_get_parent(row), GTK_WIDGET(list));

  // A change: every row is made anew.
  a->progress(id, 1000);
  ASSERT_TRUE(pump_until([&] { return row_texts(w)[0][1] == "Downloading · 1.0KB / 2.0MB"; }));
  for (GtkWidget* row : before) {
    EXPECT_EQ(gtk_widget_get_parent(row), nullptr);
    g_object_unref(row);
  }
}

TEST_F(Dashboard, CopyPutsTheRowsPathOnTheClipboard) {
  auto a = four_transfers(fresh());
  GtkWindow* w = open(a);
  ASSERT_NE(w, nullptr);
  const auto rows = rows_of(w);
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(texts(rows[1])[0], "a&b/c.txt");

  ASSERT_TRUE(pop_row_menu(w, rows[1]));
  EXPECT_TRUE(gtk_widget_get_sensitive(menu_item(row_menu(), "Copy")));
  run({"xdotool", "key", "Down", "Return"});
  ASSERT_TRUE(pump_until([&] { return row_menu() == nullptr; }));
  EXPECT_EQ(clipboard(), "a&b/c.txt");

  // Another row: its own path.
  ASSERT_TRUE(pop_row_menu(w, rows_of(w)[3]));
  run({"xdotool", "key", "Down", "Return"});
  ASSERT_TRUE(pump_until([&] { return row_menu() == nullptr; }));
  EXPECT_EQ(clipboard(), "docs/report.pdf");

  // Below the last row there is nothing to copy.
  int x = 0;
  int y = 0;
  GtkWidget* last = rows_of(w)[3];
  gtk_widget_translate_coordinates(last, GTK_WIDGET(w), 20, gtk_widget_get_allocated_height(last) + 40, &x,
                                   &y);
  ASSERT_TRUE(pop_menu_at(w, x, y));
  EXPECT_FALSE(gtk_widget_get_sensitive(menu_item(row_menu(), "Copy")));
  run({"xdotool", "key", "Escape"});
  ASSERT_TRUE(pump_until([&] { return row_menu() == nullptr; }));
  EXPECT_EQ(clipboard(), "docs/report.pdf");
}

TEST_F(Dashboard, ClearDropsEndedTransfersAndKeepsRunningOnes) {
  auto a = four_transfers(fresh());
  a->begin("/second/running.bin", activity::download, 10);
  GtkWindow* w = open(a);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(rows_of(w).size(), 5u);

  const auto clear = [&] {
    ASSERT_TRUE(pop_row_menu(w, rows_of(w)[0]));
    run({"xdotool", "key", "Down", "Down", "Return"});
    ASSERT_TRUE(pump_until([&] { return row_menu() == nullptr; }));
  };
  const std::vector<std::vector<std::string>> running = {
      {"second/running.bin", "Downloading · 10B"},
      {"a&b/c.txt", "Uploading · 512B / 1.5KB"},
  };

  clear();
  ASSERT_TRUE(pump_until([&] { return rows_of(w).size() == 2; }));
  EXPECT_EQ(row_texts(w), running);

  // Only running ones left: nothing goes, but the list is made anew.
  const auto before = rows_of(w);
  for (GtkWidget* row : before) g_object_ref(row);
  clear();
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_parent(before[0]) == nullptr; }));
  EXPECT_EQ(row_texts(w), running);
  for (GtkWidget* row : before) g_object_unref(row);
}

TEST_F(Dashboard, ClosesWhenTheFocusGoesToAnotherWindow) {
  GtkWindow* w = open(fresh());
  ASSERT_NE(w, nullptr);
  GtkWindow* other = other_window();
  ASSERT_TRUE(gtk_window_is_active(w));

  focus(other);
  EXPECT_TRUE(pump_until([&] { return dashboard() == nullptr; }));
  // Closed as the window manager would close it: the toggle opens it again.
  EXPECT_NE(open(fresh()), nullptr);
}

TEST_F(Dashboard, StaysOpenWhenTheFocusComesBackAtOnce) {
  GtkWindow* w = open(fresh());
  ASSERT_NE(w, nullptr);
  GtkWindow* other = other_window();
  ASSERT_TRUE(gtk_window_is_active(w));

  focus(other);
  ASSERT_TRUE(pump_until([&] { return dashboard() != w || !gtk_window_is_active(w); }));
  ASSERT_EQ(dashboard(), w);
  focus(w);
  ASSERT_TRUE(pump_until([&] { return dashboard() != w || gtk_window_is_active(w); }));
  ASSERT_EQ(dashboard(), w);
  pump_for(700ms);
  EXPECT_EQ(dashboard(), w);
}

TEST_F(Dashboard, StaysOpenWhileItsRowMenuHasTheFocus) {
  auto a = four_transfers(fresh());
  GtkWindow* w = open(a);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(gtk_window_is_active(w));

  // The menu's keyboard grab takes the focus from the window.
  ASSERT_TRUE(pop_row_menu(w, rows_of(w)[0]));
  EXPECT_FALSE(gtk_window_is_active(w));
  pump_for(700ms);
  ASSERT_EQ(dashboard(), w);
  run({"xdotool", "key", "Escape"});
  ASSERT_TRUE(pump_until([&] { return row_menu() == nullptr; }));
  ASSERT_TRUE(pump_until([&] { return dashboard() != w || gtk_window_is_active(w); }));
  ASSERT_EQ(dashboard(), w);
  pump_for(700ms);
  EXPECT_EQ(dashboard(), w);
}

}  // namespace
