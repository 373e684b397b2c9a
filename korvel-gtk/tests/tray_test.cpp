// The tray thread in a private desktop session, seen as the desktop sees it:
// the indicator through a StatusNotifier watcher of the test's own (its
// properties, its menu, clicks on the menu), the legacy icon in a real XEmbed
// tray (trayer), and no tray at all. GTK starts once per process and dies
// with its display, so each test needs a process of its own (as ctest runs
// them).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include "korvel_core/activity.hpp"
#include "korvel_core/log.hpp"
#include "korvel_gtk/gui.hpp"
#include "korvel_gtk/gui/autostart.hpp"
#include "korvel_gtk/gui/icons.hpp"
#include "korvel_gtk/gui/tray_thread.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/panel.hpp"
#include "support/tempdir.hpp"

// Last: its macros (None, Status, True...) would reach into the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_gtk::events::Event;
using korvel_gtk::events::Events;
using korvel_gtk::gui::TrayState;
using korvel_test::eventually;
using korvel_test::read_file;

constexpr const char* no_host_line =
    "no tray on this desktop (no StatusNotifier watcher, no system tray), running in terminal mode";

// One tray on the desktop, with its folders and the main task's queue.
struct Started {
  explicit Started(const korvel_test::Desktop& desktop, bool data_given = true)
      : mount(desktop.dir() / "mnt"), data(desktop.dir() / "data"), icons(data / "icons") {
    EXPECT_TRUE(korvel_gtk::gui::icons::ensure_icons(icons));
    // The program's own five seconds are too few for a sanitized GTK start on
    // a machine that runs the other tests beside it; these cases are about
    // the menu and the icon, not that limit.
    auto spawned = korvel_gtk::gui::spawn_tray(
        korvel_gtk::gui::Ctx{mount, data, data_given, korvel_gtk::gui::EventLink(events)}, icons,
        std::chrono::seconds(30));
    if (spawned) tray = std::move(*spawned);
  }
  ~Started() {
    if (tray) tray->shutdown();
  }

  std::shared_ptr<Events> events = std::make_shared<Events>(std::chrono::hours(1));
  fs::path mount, data, icons;
  std::unique_ptr<korvel_gtk::gui::Tray> tray;
};

TEST(IndicatorTray, APanelSeesEachStateWithItsIconAndTitle) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  Started started(desktop);
  ASSERT_TRUE(started.tray);
  auto item = panel.item();
  ASSERT_TRUE(item);

  auto props = panel.properties(*item);
  EXPECT_EQ(props["Id"], "quorvanta");
  EXPECT_EQ(props["Title"], "Quorvanta \u2014 not signed in");
  EXPECT_EQ(props["IconName"], "icon-base");
  EXPECT_EQ(props["IconThemePath"], started.icons.string());
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["Category"], "ApplicationStatus");
  // The panel finds the named icon in the theme path.
  EXPECT_TRUE(fs::exists(fs::path(props["IconThemePath"]) / (props["IconName"] + ".svg")));

  struct Case {
    bool signed_in;
    TrayState state;
    const char* icon;
    const char* title;
  };
  const Case cases[] = {
      {true, TrayState::Syncing, "icon-sync", "Quorvanta \u2014 syncing"},
      {true, TrayState::Ok, "icon-ok", "Quorvanta"},
      {true, TrayState::Error, "icon-error", "Quorvanta \u2014 sync error"},
      {false, TrayState::Error, "icon-error", "Quorvanta \u2014 sync error"},
      {false, TrayState::SignedOut, "icon-base", "Quorvanta \u2014 not signed in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    started.tray->status(c.signed_in, c.state);
    EXPECT_TRUE(eventually([&] {
      props = panel.properties(*item);
      return props["IconName"] == c.icon && props["Title"] == c.title;
    }, 10s)) << props["IconName"] << " " << props["Title"];
  }
}

TEST(IndicatorTray, TheMenuFollowsTheSignInAndItsItemsReachTheMainTask) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  Started started(desktop);
  ASSERT_TRUE(started.tray);
  auto item = panel.item();
  ASSERT_TRUE(item);

  using Labels = std::vector<std::string>;
  EXPECT_EQ(panel.labels(*item), (Labels{"Login", "Autostart", "Quit"}));
  const auto entries = panel.menu(*item);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].toggle_type, "checkmark");
  EXPECT_EQ(entries[1].toggle_state, "0");

  ASSERT_TRUE(panel.click(*item, "Login"));
  EXPECT_EQ(started.events->next_for(10s), Event::Login);

  // No file manager on this desktop: no "Browse"; no activity known yet: no
  // "Statistics".
  started.tray->status(true, TrayState::Ok);
  EXPECT_TRUE(eventually([&] { return panel.labels(*item) == Labels{"Autostart", "-", "Logout", "Quit"}; }, 10s))
      << ::testing::PrintToString(panel.labels(*item));
  // Once the activity is known, "Statistics" opens the dashboard and closes it again.
  started.tray->activity(std::make_shared<korvel_core::activity::Activity>());
  started.tray->status(true, TrayState::Syncing);
  EXPECT_TRUE(eventually([&] { return panel.properties(*item)["IconName"] == "icon-sync"; }, 10s));
  EXPECT_TRUE(eventually([&] { return panel.labels(*item) == Labels{"Statistics", "Autostart", "-", "Logout", "Quit"}; },
                         10s))
      << ::testing::PrintToString(panel.labels(*item));
  auto dashboard_shown = [&] {
    return desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta \u2014 activity$"}).status == 0;
  };
  ASSERT_TRUE(panel.click(*item, "Statistics"));
  EXPECT_TRUE(eventually(dashboard_shown, 10s));
  ASSERT_TRUE(panel.click(*item, "Statistics"));
  EXPECT_TRUE(eventually([&] { return !dashboard_shown(); }, 10s));

  ASSERT_TRUE(panel.click(*item, "Logout"));
  EXPECT_EQ(started.events->next_for(10s), Event::Logout);
  ASSERT_TRUE(panel.click(*item, "Quit"));
  EXPECT_EQ(started.events->next_for(10s), Event::Quit);
  // The menu only sends: the tray stays until the main task shuts it down.
  EXPECT_EQ(started.events->next_for(200ms), std::nullopt);

  started.tray->status(false, TrayState::SignedOut);
  EXPECT_TRUE(eventually([&] { return panel.labels(*item) == Labels{"Login", "Autostart", "Quit"}; }, 10s));
}

TEST(IndicatorTray, AutostartWritesAndRemovesTheEntryWithTheDataFolder) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  // The autostart folder does not exist yet: switching on creates it.
  const fs::path entry = desktop.config_home() / "autostart" / "quorvanta.desktop";
  ASSERT_FALSE(fs::exists(entry.parent_path()));
  Started started(desktop);
  ASSERT_TRUE(started.tray);
  auto item = panel.item();
  ASSERT_TRUE(item);

  ASSERT_TRUE(panel.click(*item, "Autostart"));
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 10s));
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Quorvanta\nExec=\"" + exe + "\" --data \"" +
                                  started.data.string() + "\" \"" + started.mount.string() + "\"\n");
  EXPECT_TRUE(eventually([&] { return panel.menu(*item)[1].toggle_state == "1"; }, 10s));

  ASSERT_TRUE(panel.click(*item, "Autostart"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, 10s));
  EXPECT_TRUE(eventually([&] { return panel.menu(*item)[1].toggle_state == "0"; }, 10s));
}

TEST(IndicatorTray, AnAutostartThatCannotBeWrittenIsLoggedAndShownOff) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  // A file where the autostart folder should be.
  korvel_test::write_file(desktop.config_home() / "autostart", "not a folder");
  korvel_core::log::Capture capture;
  Started started(desktop);
  ASSERT_TRUE(started.tray);
  auto item = panel.item();
  ASSERT_TRUE(item);

  ASSERT_TRUE(panel.click(*item, "Autostart"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : capture.records())
      if (r.level == korvel_core::log::Level::Warn && r.message.find("autostart: cannot") == 0) return true;
    return false;
  }, 10s));
  EXPECT_TRUE(eventually([&] { return panel.menu(*item)[1].toggle_state == "0"; }, 10s));
}

TEST(IndicatorTray, WithoutAnAutostartFolderThereIsNoAutostartItem) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ::unsetenv("HOME");
  Started started(desktop);
  ASSERT_TRUE(started.tray);
  auto item = panel.item();
  ASSERT_TRUE(item);
  EXPECT_EQ(panel.labels(*item), (std::vector<std::string>{"Login", "Quit"}));
}

TEST(IndicatorTray, ASignInAskedOfTheTrayShowsTheServerDialogAndShutDownEndsIt) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  Started started(desktop);
  ASSERT_TRUE(started.tray);
  auto item = panel.item();
  ASSERT_TRUE(item);
  // The sign-in runs on the tray thread; the main task waits for its answer,
  // which the tray announces in the queue. Escape in the server dialog
  // cancels it: no credentials.
  auto answer = started.tray->login("https://example.org");
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    auto found = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"});
    dialog = found.out.substr(0, found.out.find('\n'));
    return found.status == 0 && !dialog.empty();
  }, 10s));
  ASSERT_TRUE(eventually([&] {
    desktop.run({"xdotool", "windowfocus", "--sync", dialog, "key", "Escape"});
    return answer.wait_for(200ms) == std::future_status::ready;
  }, 10s));
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_EQ(started.events->next_for(10s), Event::Answered);

  // Cancelled by the main task, the open sign-in closes without the user.
  answer = started.tray->login("https://example.org");
  ASSERT_TRUE(eventually([&] {
    return desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"}).status == 0;
  }, 10s));
  started.tray->cancel_login();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_EQ(started.events->next_for(10s), Event::Answered);
  EXPECT_NE(desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"}).status, 0);

  started.tray->shutdown();
  // The thread has let go of its indicator: the panel's item is gone.
  EXPECT_TRUE(panel.properties(*item).empty());
  // A tray that has gone answers nothing.
  EXPECT_EQ(started.tray->login("https://example.org").get(), std::nullopt);
  started.tray.reset();
}

// Runs `f` on the tray thread, which runs the default main context, and
// gives its result; none when the thread did not run it within 10 s.
template <typename F>
auto on_tray_thread(F f) -> std::optional<decltype(f())> {
  using Job = std::packaged_task<decltype(f())()>;
  auto* job = new Job(std::move(f));
  auto result = job->get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<Job*>(data); });
  if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The texts of the labels under `root`, in order.
void label_texts(GtkWidget* root, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(root)) out.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
  if (!GTK_IS_CONTAINER(root)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* it = children; it; it = it->next) label_texts(GTK_WIDGET(it->data), out);
  g_list_free(children);
}

// What the open dashboard shows, as one text of all its labels; none while
// none is open. Read on the tray thread.
std::optional<std::string> dashboard_text() {
  auto read = on_tray_thread([]() -> std::optional<std::string> {
    std::optional<std::string> shown;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
      if (!t || std::string(t) != "Quorvanta \u2014 activity" || !gtk_widget_get_visible(GTK_WIDGET(it->data)))
        continue;
      std::vector<std::string> texts;
      label_texts(GTK_WIDGET(it->data), texts);
      shown.emplace();
      for (const auto& text : texts) *shown += text + "\n";
    }
    g_list_free(all);
    return shown;
  });
  return read ? *read : std::nullopt;
}

bool alert_shown(const korvel_test::Desktop& desktop) {
  return desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"}).status == 0;
}

// An alert says why something failed; the main task takes it down once that
// is no longer so, and one taken down by the user or replaced is no matter.
TEST(IndicatorTray, AnAlertNoLongerTrueGoes) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  Started started(desktop);
  ASSERT_TRUE(started.tray);
  ASSERT_TRUE(panel.item());

  // Nothing to take down: nothing happens.
  started.tray->clear_alert();
  started.tray->alert("https://a.example refused the sign-in: permission denied");
  ASSERT_TRUE(eventually([&] { return alert_shown(desktop); }, 10s));
  started.tray->clear_alert();
  EXPECT_TRUE(eventually([&] { return !alert_shown(desktop); }, 10s));

  // A newer alert replaced the first: taking down goes for the one shown.
  started.tray->alert("https://a.example cannot be reached: Connection refused");
  started.tray->alert("https://a.example refused the session: permission denied; sign in again");
  ASSERT_TRUE(eventually([&] { return alert_shown(desktop); }, 10s));
  started.tray->clear_alert();
  EXPECT_TRUE(eventually([&] { return !alert_shown(desktop); }, 10s));
  // The tray goes on: a later alert shows again.
  started.tray->alert("https://a.example cannot be reached: Connection refused");
  EXPECT_TRUE(eventually([&] { return alert_shown(desktop); }, 10s));
}

// A dashboard left open while the session ends and another starts shows the
// new session's transfers and traffic, not the old one's.
TEST(IndicatorTray, AnOpenDashboardFollowsTheSession) {
  namespace activity = korvel_core::activity;
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  Started started(desktop);
  ASSERT_TRUE(started.tray);
  auto item = panel.item();
  ASSERT_TRUE(item);

  // Both records at one fixed second: their rate lines do not move.
  auto first = std::make_shared<activity::Activity>([] { return std::int64_t{1'000'000}; });
  first->finish(first->begin("/old.txt", activity::upload, 10), {});
  started.tray->activity(first);
  started.tray->status(true, TrayState::Ok);
  ASSERT_TRUE(eventually([&] { return panel.labels(*item).front() == "Statistics"; }, 10s));
  ASSERT_TRUE(panel.click(*item, "Statistics"));
  std::optional<std::string> shown;
  ASSERT_TRUE(eventually([&] {
    shown = dashboard_text();
    return shown && shown->find("old.txt") != std::string::npos;
  }, 10s)) << shown.value_or("no dashboard");

  started.tray->status(false, TrayState::SignedOut);
  auto second = std::make_shared<activity::Activity>([] { return std::int64_t{1'000'000}; });
  const auto running = second->begin("/new.txt", activity::upload, 5 << 20);
  second->wire(running, 5 << 20);
  second->progress(running, 5 << 20);
  started.tray->activity(second);
  started.tray->status(true, TrayState::Syncing);
  const std::string rates = activity::rate_line(second->snapshot());
  ASSERT_NE(rates, activity::rate_line(first->snapshot()));
  EXPECT_TRUE(eventually([&] {
    shown = dashboard_text();
    return shown && shown->find("new.txt") != std::string::npos && shown->find("old.txt") == std::string::npos &&
           shown->find(rates) != std::string::npos;
  }, 10s)) << shown.value_or("no dashboard");
}

// The window of the legacy icon, found by its title.
std::string icon_window(const korvel_test::Desktop& desktop, const std::string& title) {
  std::string xid;
  eventually([&] {
    auto found = desktop.run({"xdotool", "search", "--name", "^" + title + "$"});
    xid = found.out.substr(0, found.out.find('\n'));
    return found.status == 0 && !xid.empty();
  }, 10s);
  return xid;
}

// How many nearly white pixels a screenshot has.
int white_pixels(const fs::path& png) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return -1;
  const int n = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* px = gdk_pixbuf_get_pixels(image);
  int count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = px + y * stride + x * n;
      if (p[0] > 230 && p[1] > 230 && p[2] > 230) ++count;
    }
  g_object_unref(image);
  return count;
}

// Whether an XEmbed tray host owns the system tray selection of the
// desktop's screen.
bool xembed_host_owned(const korvel_test::Desktop& desktop) {
  Display* x = XOpenDisplay(desktop.display().c_str());
  if (!x) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const bool owned = XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
  XCloseDisplay(x);
  return owned;
}

TEST(LegacyTray, TheIconSitsInTheSystemTrayAndItsMenuReachesTheMainTask) {
  korvel_test::Desktop desktop;
  // A dark tray, as panels are: the white icon must show on it.
  auto trayer = korvel_test::Child::start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                                           "--height", "32", "--transparent", "true", "--alpha", "0", "--tint",
                                           "0x333333"},
                                          desktop.log());
  // The tray is in place once trayer owns the tray selection, which is what
  // the program probes for once at its start: trayer's window shows before
  // that, and on a loaded machine the program could come in between.
  ASSERT_TRUE(eventually([&] { return xembed_host_owned(desktop); }, 30s)) << "trayer never took the tray";
  Started started(desktop);
  ASSERT_TRUE(started.tray);

  const auto xid = icon_window(desktop, "Quorvanta \u2014 not signed in");
  ASSERT_FALSE(xid.empty());
  const fs::path shot = desktop.dir() / "icon.png";
  ASSERT_TRUE(eventually([&] { return desktop.screenshot(shot, xid) && white_pixels(shot) > 10; }, 10s));

  // A right-click opens the menu; its first item signs in.
  ASSERT_EQ(desktop.run({"xdotool", "mousemove", "--window", xid, "8", "8", "click", "3"}).status, 0);
  ASSERT_TRUE(eventually([&] { return desktop.run({"xdotool", "key", "Down", "Return"}).status == 0 &&
                                      started.events->next_for(500ms) == Event::Login; }, 10s));

  // The title follows the state.
  started.tray->status(true, TrayState::Syncing);
  EXPECT_FALSE(icon_window(desktop, "Quorvanta \u2014 syncing").empty());

  // Signed in but with no activity known, a left-click opens the menu too:
  // its last item quits.
  ASSERT_EQ(desktop.run({"xdotool", "mousemove", "--window", xid, "8", "8", "click", "1"}).status, 0);
  ASSERT_TRUE(eventually([&] { return desktop.run({"xdotool", "key", "Up", "Return"}).status == 0 &&
                                      started.events->next_for(500ms) == Event::Quit; }, 10s));

  // Once the activity is known, a left-click opens the dashboard below the
  // icon, and the next closes it. (Messages are handled in order: once the
  // title shows the later state, the activity has arrived.)
  started.tray->activity(std::make_shared<korvel_core::activity::Activity>());
  started.tray->status(true, TrayState::Ok);
  ASSERT_FALSE(icon_window(desktop, "Quorvanta").empty());
  auto dashboard = [&] {
    auto found = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta \u2014 activity$"});
    return found.status == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
  };
  ASSERT_EQ(desktop.run({"xdotool", "mousemove", "--window", xid, "8", "8", "click", "1"}).status, 0);
  std::string window;
  ASSERT_TRUE(eventually([&] { return !(window = dashboard()).empty(); }, 10s));
  // The icon sits at the top of the screen: the window's top edge is 8
  // pixels below it.
  auto geometry = [&](const std::string& id) {
    std::map<std::string, int> values;
    std::istringstream lines(desktop.run({"xdotool", "getwindowgeometry", "--shell", id}).out);
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return values;
  };
  auto icon = geometry(xid), shown = geometry(window);
  EXPECT_EQ(shown["Y"], icon["Y"] + icon["HEIGHT"] + 8);
  ASSERT_EQ(desktop.run({"xdotool", "mousemove", "--window", xid, "8", "8", "click", "1"}).status, 0);
  EXPECT_TRUE(eventually([&] { return dashboard().empty(); }, 10s));
}

TEST(NoTray, WithNeitherHostTheTrayLogsOnceAndDoesNotStart) {
  korvel_test::Desktop desktop;
  korvel_core::log::Capture capture;
  auto events = std::make_shared<Events>(std::chrono::hours(1));
  const auto data = desktop.dir() / "data";
  auto shell = korvel_gtk::gui::init({data, false}, desktop.dir() / "mnt",
                                     korvel_gtk::Boot{korvel_gtk::Boot::Prefill{}}, events);
  ASSERT_FALSE(shell);
  int lines = 0;
  for (const auto& r : capture.records()) lines += r.message == no_host_line;
  EXPECT_EQ(lines, 1);
  // Terminal mode gets nothing from the tray, not even the queued sign-in.
  EXPECT_EQ(events->next_for(100ms), std::nullopt);
  // The icons were written all the same.
  EXPECT_TRUE(fs::exists(data / "icons" / "icon-base.svg"));
}

TEST(NoTray, WithoutADisplayTheTrayFailsSilently) {
  korvel_test::TempDir dir;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  korvel_core::log::Capture capture;
  auto events = std::make_shared<Events>(std::chrono::hours(1));
  auto shell =
      korvel_gtk::gui::init({dir.path(), false}, dir.path() / "mnt", korvel_gtk::Boot{korvel_gtk::Boot::Blank{}}, events);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().to_string().find("could not connect GTK to the desktop session"), 0u)
      << shell.error().to_string();
  EXPECT_TRUE(capture.records().empty());
}

// An X server that takes connections and never answers them.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int n = 50; n < 100 && display_.empty(); ++n) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<uint16_t>(6000 + n));
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 8) == 0) {
        display_ = "127.0.0.1:" + std::to_string(n);
      } else {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  // Closing lets a client still waiting give up.
  ~SilentDisplay() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
};

TEST(NoTray, ATrayThatDoesNotStartWithinFiveSecondsIsGivenUp) {
  korvel_test::TempDir dir;
  SilentDisplay silent;
  ASSERT_FALSE(silent.display().empty());
  ::setenv("DISPLAY", silent.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  korvel_core::log::Capture capture;
  auto events = std::make_shared<Events>(std::chrono::hours(1));
  auto shell = korvel_gtk::gui::init({dir.path(), false}, dir.path() / "mnt",
                                     korvel_gtk::Boot{korvel_gtk::Boot::Prefill{}}, events);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().to_string().find("tray thread did not start"), 0u) << shell.error().to_string();
  EXPECT_EQ(events->next_for(100ms), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
}

// Whether a thread of this process is the tray's. (A thread may end while
// the threads are looked at.)
bool tray_thread_running() {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "korvel-tray") return true;
  }
  return false;
}

TEST(NoTray, ATrayReadyAfterTheProgramWentOnWithoutItTakesItselfDown) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  korvel_core::log::Capture capture;
  const auto data = desktop.dir() / "data";
  ASSERT_TRUE(korvel_gtk::gui::icons::ensure_icons(data / "icons"));
  auto events = std::make_shared<Events>(std::chrono::hours(1));
  // GTK alone takes longer to start than the millisecond given here.
  auto tray = korvel_gtk::gui::spawn_tray(
      korvel_gtk::gui::Ctx{desktop.dir() / "mnt", data, false, korvel_gtk::gui::EventLink(events)},
      data / "icons", 1ms);
  ASSERT_FALSE(tray);
  // The thread comes up all the same, then ends instead of leaving an icon
  // whose menu reaches nobody; the user is told, at the level shown by
  // default, why no icon shows.
  std::optional<korvel_core::log::Level> said;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& r : capture.records())
          if (r.message.starts_with("the tray was ready after the program went on without it"))
            said = r.level;
        return said.has_value();
      },
      30s));
  EXPECT_EQ(said, korvel_core::log::Level::Warn);
  EXPECT_TRUE(eventually([] { return !tray_thread_running(); }, 30s));
  if (auto item = panel.item(0ms)) {
    EXPECT_TRUE(panel.properties(*item).empty());
  }
}

TEST(NoTray, IconsThatCannotBeWrittenMeanNoTray) {
  korvel_test::Desktop desktop;
  korvel_test::Panel panel(desktop);
  korvel_test::write_file(desktop.dir() / "data" / "icons", "a file in the way");
  auto events = std::make_shared<Events>(std::chrono::hours(1));
  auto shell = korvel_gtk::gui::init({desktop.dir() / "data", false}, desktop.dir() / "mnt",
                                     korvel_gtk::Boot{korvel_gtk::Boot::Blank{}}, events);
  EXPECT_FALSE(shell);
}

}  // namespace
