// The whole program on a desktop: started in a private desktop session with a
// panel of the test's own, against the test server, it runs in tray mode;
// the indicator follows the session (ok, syncing while an upload runs, error
// when the server is gone, refuses the saved sign-in or the session later,
// or a saved session starts without it), its menu browses the
// mount, signs out and quits, and a signal or quit ends it even while the
// sign-in is open.
// Without any tray host the same start runs in terminal mode.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "korvel_core/config.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/mounts.hpp"
#include "support/panel.hpp"
#include "support/pause.hpp"
#include "support/program.hpp"
#include "support/quorvanta_server.hpp"
#include "support/running.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_test::eventually;
using korvel_test::Launch;
using korvel_test::read_file;
using korvel_test::RunningProgram;
using Labels = std::vector<std::string>;

class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served);
    korvel_test::QuorvantaServer::Options options;
    options.root = served;
    server = std::make_unique<korvel_test::QuorvantaServer>(options);
  }

  Launch launch() const {
    Launch l{.args = {mount.string(), "--data", data.string()}, .cwd = desktop.dir()};
    for (const auto& [name, value] : desktop.environment()) l.env[name] = value;
    l.env["QUORVANTA_SERVER"] = server->url();
    l.env["QUORVANTA_TOKEN"] = "test-token";
    return l;
  }
  // With no credentials in the environment: the saved session, if any, or none.
  Launch launch_without_credentials() const {
    Launch l = launch();
    l.env.erase("QUORVANTA_SERVER");
    l.env.erase("QUORVANTA_TOKEN");
    return l;
  }

  // A file manager for folders on this desktop that records its arguments
  // and environment.
  fs::path install_file_manager() const {
    const fs::path program = desktop.dir() / "fakefm";
    korvel_test::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.args\"\nenv > \"$0.env\"\n"
                                     "touch \"$0.done\"\n");
    ::chmod(program.c_str(), 0755);
    const fs::path apps = desktop.data_home() / "applications";
    fs::create_directories(apps);
    korvel_test::write_file(apps / "fakefm.desktop", "[Desktop Entry]\nType=Application\nName=Fake\nExec=" +
                                                          program.string() +
                                                          " %U\nMimeType=inode/directory;\n"
                                                          "Categories=System;FileManager;\n");
    korvel_test::write_file(apps / "mimeinfo.cache", "[MIME Cache]\ninode/directory=fakefm.desktop;\n");
    korvel_test::write_file(desktop.config_home() / "mimeapps.list",
                            "[Default Applications]\ninode/directory=fakefm.desktop\n");
    return program;
  }

  // The text of the program's open alert, read as a user could: the window
  // focused, its text reached with Tab and copied. None when no alert shows.
  std::optional<std::string> alert_text() const {
    std::string window;
    const bool shown = eventually(
        [&] {
          auto found = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"});
          window = found.out.substr(0, found.out.find('\n'));
          return found.status == 0 && !window.empty();
        },
        30s);
    if (!shown || desktop.run({"xdotool", "windowfocus", "--sync", window}).status != 0) return std::nullopt;
    std::string text;
    for (int step = 0; step < 4 && text.empty(); ++step) {
      desktop.run({"xdotool", "key", "--window", window, "Tab", "ctrl+c"});
      eventually(
          [&] {
            auto copied = desktop.run({"xclip", "-o", "-selection", "clipboard"});
            if (copied.status == 0) text = copied.out;
            return !text.empty();
          },
          1s);
    }
    return text;
  }

  bool icon_is(const korvel_test::Panel& panel, const korvel_test::Panel::Item& item, const std::string& icon) {
    return eventually([&] { return panel.properties(item)["IconName"] == icon; }, 30s);
  }

  korvel_test::Desktop desktop;
  fs::path served = desktop.dir() / "served";
  fs::path data = desktop.dir() / "korvel data";
  fs::path mount = desktop.dir() / "mnt";
  korvel_test::MountGuard unmount{mount};
  std::unique_ptr<korvel_test::QuorvantaServer> server;
};

TEST_F(TrayProgram, TheIndicatorFollowsTheSessionAndItsMenuDrivesTheProgram) {
  korvel_test::Panel panel(desktop);
  const fs::path fm = install_file_manager();
  RunningProgram korvel(launch());
  ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel.out() << korvel.err();
  auto item = panel.item();
  ASSERT_TRUE(item) << korvel.out();
  ASSERT_TRUE(icon_is(panel, *item, "icon-ok"));
  EXPECT_EQ(panel.properties(*item)["Title"], "Quorvanta");
  // Connected: the engine's activity is known, so the dashboard is offered.
  EXPECT_EQ(panel.labels(*item), (Labels{"Browse", "Statistics", "Autostart", "-", "Logout", "Quit"}));
  // GTK runs on a thread of its own, named for the tools that list threads.
  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(korvel.pid()) + "/task"))
    named = named || read_file(task.path() / "comm") == "korvel-tray\n";
  EXPECT_TRUE(named);

  // Browse: the file manager gets the mount, and no session token.
  ASSERT_TRUE(panel.click(*item, "Browse"));
  ASSERT_TRUE(eventually([&] { return fs::exists(fm.string() + ".done"); }));
  EXPECT_EQ(read_file(fm.string() + ".args"), mount.string() + '\0');
  const std::string env = read_file(fm.string() + ".env");
  EXPECT_EQ(env.find("test-token"), std::string::npos) << env;
  EXPECT_EQ(env.find("QUORVANTA_TOKEN"), std::string::npos) << env;
  EXPECT_NE(env.find("DISPLAY=" + desktop.display()), std::string::npos) << env;

  // Autostart keeps the data folder this instance runs on.
  ASSERT_TRUE(panel.click(*item, "Autostart"));
  const fs::path entry = desktop.config_home() / "autostart" / "quorvanta.desktop";
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
  EXPECT_NE(read_file(entry).find("Exec=\"" + std::string(KORVEL_PROGRAM) + "\" --data \"" + data.string() + "\" \"" +
                                  mount.string() + "\"\n"),
            std::string::npos)
      << read_file(entry);

  // An upload the server holds: syncing until it lands.
  korvel_test::Pause pause;
  server->inject("POST", "/api/files/cat", korvel_test::Fault{.hold = pause.hook()});
  korvel_test::write_file(mount / "big.bin", std::string(4 << 20, 'x'));
  ASSERT_TRUE(pause.wait_reached());
  EXPECT_TRUE(icon_is(panel, *item, "icon-sync"));
  EXPECT_EQ(panel.properties(*item)["Title"], "Quorvanta \u2014 syncing");
  pause.open();
  EXPECT_TRUE(icon_is(panel, *item, "icon-ok"));
  EXPECT_TRUE(eventually([&] { return fs::exists(served / "big.bin") && fs::file_size(served / "big.bin") == 4u << 20; }));

  // Quit from the menu: unmounted, status 0.
  ASSERT_TRUE(panel.click(*item, "Quit"));
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
  EXPECT_FALSE(korvel_test::mounted(mount));
  EXPECT_NE(korvel.out().find("message=\"unmounting\""), std::string::npos) << korvel.out();
}

TEST_F(TrayProgram, AStoppedServerShowsTheErrorStateUntilItIsBack) {
  korvel_test::Panel panel(desktop);
  RunningProgram korvel(launch());
  ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel.out() << korvel.err();
  auto item = panel.item();
  ASSERT_TRUE(item);
  ASSERT_TRUE(icon_is(panel, *item, "icon-ok"));

  const int port = server->port();
  server->stop();
  korvel_test::write_file(mount / "late.txt", "written while the server is gone");
  EXPECT_TRUE(icon_is(panel, *item, "icon-error")) << panel.properties(*item)["IconName"];
  EXPECT_EQ(panel.properties(*item)["Title"], "Quorvanta \u2014 sync error");

  // The server back: the upload goes through and the icon returns to ok.
  korvel_test::QuorvantaServer::Options options;
  options.root = served;
  options.port = port;
  server = std::make_unique<korvel_test::QuorvantaServer>(options);
  EXPECT_TRUE(icon_is(panel, *item, "icon-ok")) << panel.properties(*item)["IconName"];
  EXPECT_TRUE(eventually([&] { return fs::exists(served / "late.txt"); }));

  korvel.signal(SIGINT);
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
  EXPECT_FALSE(korvel_test::mounted(mount));
}

// The lines of the program's log at `level` whose message is `message`.
int log_lines(const std::string& out, const std::string& level, const std::string& message) {
  int n = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("level=" + level + " ") != std::string::npos &&
        line.find("message=\"" + message + "\"") != std::string::npos)
      ++n;
  return n;
}

// A saved session whose server does not answer mounts what is stored here,
// and says so: the error state, and an alert with the reason, until the
// server answers again.
TEST_F(TrayProgram, ASavedSessionStartedOfflineShowsTheErrorStateUntilTheServerAnswers) {
  korvel_test::Panel panel(desktop);
  const int port = server->port();
  const std::string url = server->url();
  server->stop();
  korvel_core::config::update(data, korvel_core::config::Session{url, "test-token", false});
  RunningProgram korvel(launch_without_credentials());
  ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel.out() << korvel.err();
  EXPECT_NE(korvel.out().find("working offline with what is stored here"), std::string::npos) << korvel.out();
  auto item = panel.item();
  ASSERT_TRUE(item) << korvel.out();
  EXPECT_TRUE(icon_is(panel, *item, "icon-error")) << panel.properties(*item)["IconName"];
  EXPECT_EQ(panel.properties(*item)["Title"], "Quorvanta \u2014 sync error");
  // Signed in all the same: the menu is the session's.
  EXPECT_TRUE(eventually([&] { return panel.labels(*item).back() == "Quit" && panel.labels(*item).size() > 3; }));
  const auto shown = alert_text();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with(url + " cannot be reached: ")) << *shown;
  EXPECT_EQ(shown->find('\n'), std::string::npos) << *shown;

  // The server back: once it answers, the state is ok and the alert gone.
  korvel_test::QuorvantaServer::Options options;
  options.root = served;
  options.port = port;
  server = std::make_unique<korvel_test::QuorvantaServer>(options);
  EXPECT_TRUE(eventually(
      [&] {
        // A listing asks the server sooner than the change stream's next try.
        std::error_code ec;
        for (auto it = fs::directory_iterator(mount, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        }
        return panel.properties(*item)["IconName"] == "icon-ok";
      },
      60s))
      << panel.properties(*item)["IconName"];
  EXPECT_TRUE(eventually([&] {
    return desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"}).status != 0;
  }, 30s));

  korvel.signal(SIGINT);
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
  EXPECT_FALSE(korvel_test::mounted(mount));
}

// A session the server stops accepting (its token revoked) is not one that
// is merely slow: the error state, and one warning that says to sign in
// again, however many requests are refused.
TEST_F(TrayProgram, ASessionTheServerRefusesLaterShowsTheErrorStateAndSaysSoOnce) {
  korvel_test::Panel panel(desktop);
  RunningProgram korvel(launch());
  ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel.out() << korvel.err();
  auto item = panel.item();
  ASSERT_TRUE(item);
  ASSERT_TRUE(icon_is(panel, *item, "icon-ok"));

  // Every request is refused from now on; the change stream, cut, comes
  // back to find it so.
  server->outage({korvel_test::Fault{.status = 403}});
  server->cut_streams();
  EXPECT_TRUE(icon_is(panel, *item, "icon-error")) << panel.properties(*item)["IconName"];
  EXPECT_EQ(panel.properties(*item)["Title"], "Quorvanta \u2014 sync error");
  const std::string said = server->url() + " refused the session: permission denied; sign in again";
  ASSERT_TRUE(korvel.wait_for_output(said)) << korvel.out();
  // More refused requests say nothing new.
  server->clear_requests();
  for (int i = 0; i < 3; ++i) {
    std::ofstream out(mount / ("refused-" + std::to_string(i) + ".txt"));
    out << "x";
  }
  ASSERT_TRUE(eventually([&] {
    int refused = 0;
    for (const auto& r : server->requests())
      if (r.path.starts_with("/api/files/")) ++refused;
    return refused >= 3;
  }, 30s));
  EXPECT_EQ(log_lines(korvel.out(), "WARN", said), 1) << korvel.out();

  // Accepted again: the state is ok.
  server->outage({});
  EXPECT_TRUE(icon_is(panel, *item, "icon-ok")) << panel.properties(*item)["IconName"];
  korvel.signal(SIGINT);
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
  EXPECT_EQ(log_lines(korvel.out(), "WARN", said), 1) << korvel.out();
}

TEST_F(TrayProgram, ASavedTokenTheServerRefusesShowsTheErrorStateAndMountsNothing) {
  korvel_test::Panel panel(desktop);
  korvel_core::config::update(data, korvel_core::config::Session{server->url(), "revoked", false});
  RunningProgram korvel(launch_without_credentials());
  auto item = panel.item();
  ASSERT_TRUE(item) << korvel.out() << korvel.err();
  ASSERT_TRUE(korvel.wait_for_output("connect: " + server->url() + " refused the sign-in: permission denied"))
      << korvel.out();
  EXPECT_TRUE(icon_is(panel, *item, "icon-error")) << panel.properties(*item)["IconName"];
  EXPECT_EQ(panel.properties(*item)["Title"], "Quorvanta \u2014 sync error");
  // Signed out: the user can sign in again.
  EXPECT_TRUE(eventually([&] { return panel.labels(*item) == Labels{"Login", "Autostart", "Quit"}; }));
  EXPECT_FALSE(korvel_test::mounted(mount));
  // The icon alone does not say why: an alert does, as the terminal would.
  EXPECT_EQ(alert_text(), server->url() + " refused the sign-in: permission denied");

  ASSERT_TRUE(panel.click(*item, "Quit"));
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
}

// A page drawn with something on it: mostly white, as the page's
// background is, with some pixels that are not (the form's fields and
// button). A window not drawn yet is black, a page not laid out yet all
// white.
bool drawn_page(const fs::path& png) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return false;
  const int n = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const guchar* px = gdk_pixbuf_get_pixels(image);
  long white = 0, marked = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = px + y * stride + x * n;
      const int least = std::min({p[0], p[1], p[2]});
      if (least > 240)
        ++white;
      else if (least < 225)
        ++marked;
    }
  g_object_unref(image);
  return white * 2 > static_cast<long>(width) * height && marked > 100;
}

TEST_F(TrayProgram, ASignInFromThePageTheServerThenRefusesIsShownInAnAlert) {
  korvel_test::Panel panel(desktop);
  // The address alone: the program starts with the sign-in open and filled.
  Launch l = launch();
  l.env.erase("QUORVANTA_TOKEN");
  RunningProgram korvel(l);
  auto item = panel.item();
  ASSERT_TRUE(item) << korvel.out() << korvel.err();
  std::string dialog;
  ASSERT_TRUE(eventually(
      [&] {
        auto found = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"});
        dialog = found.out.substr(0, found.out.find('\n'));
        return found.status == 0 && !dialog.empty();
      },
      30s))
      << korvel.out() << korvel.err();
  // The page gives a token; the server refuses it once it is used.
  server->inject("GET", "/api/files/ls", korvel_test::Fault{.status = 403});
  ASSERT_EQ(desktop.run({"xdotool", "windowfocus", "--sync", dialog, "key", "Return"}).status, 0);
  const auto page_served = [&] {
    for (const auto& r : server->requests())
      if (r.method == "GET" && r.path == "/login") return true;
    return false;
  };
  ASSERT_TRUE(eventually(page_served, 60s)) << korvel.out() << korvel.err();
  // Filled in with the keyboard, as a user would.
  ASSERT_TRUE(eventually(
      [&] {
        auto found = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"});
        const std::string page = found.out.substr(0, found.out.find('\n'));
        if (found.status != 0 || page.empty() || page == dialog) return false;
        dialog = page;
        return true;
      },
      30s));
  const auto form_sent = [&] {
    for (const auto& r : server->requests())
      if (r.method == "POST" && r.path == "/login") return true;
    return false;
  };
  // Keys typed in the wrong field send a form the server refuses, with no
  // form left to fill again. Keys typed before the page is laid out are
  // lost, and a Tab that should reach the first field may be taken by the
  // window while the page is not focused yet, the name then going to the
  // password's field: typing waits until the form is drawn, and a click into
  // the user field (the page's first, at its top left) focuses it at once.
  // Keys lost all the same are typed again.
  const fs::path shot = desktop.dir() / "page.png";
  ASSERT_TRUE(eventually([&] { return desktop.screenshot(shot, dialog) && drawn_page(shot); }, 60s))
      << korvel.out() << korvel.err();
  for (int attempt = 0; attempt < 5 && !form_sent(); ++attempt) {
    desktop.run({"xdotool", "windowfocus", "--sync", dialog, "mousemove", "--window", dialog, "30", "20", "click",
                 "1", "key", "ctrl+a", "type", "alice"});
    desktop.run({"xdotool", "key", "Tab", "ctrl+a", "type", "wonderland"});
    desktop.run({"xdotool", "key", "Return"});
    eventually(form_sent, 5s);
  }
  ASSERT_TRUE(
      korvel.wait_for_output("connect: " + server->url() + " refused the sign-in: permission denied", 60s))
      << korvel.out();
  EXPECT_EQ(alert_text(), server->url() + " refused the sign-in: permission denied");
  EXPECT_FALSE(korvel_test::mounted(mount));

  ASSERT_TRUE(panel.click(*item, "Quit"));
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
}

// The data folder holds the state of another server than the one signed in
// to from the desktop: refused as a start from the terminal is, in an alert
// that names both, with nothing mounted and the other's state kept.
TEST_F(TrayProgram, ASignInToAnotherServerThanTheDataFoldersIsRefusedInAnAlert) {
  const fs::path served_one = desktop.dir() / "served one";
  fs::create_directories(served_one);
  korvel_test::QuorvantaServer one(korvel_test::QuorvantaServer::Options{.root = served_one});
  {
    Launch first = launch();
    first.env["QUORVANTA_SERVER"] = one.url();
    RunningProgram korvel(first);
    ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\""))
        << korvel.out() << korvel.err();
    korvel.signal(SIGINT);
    ASSERT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
  }

  korvel_test::Panel panel(desktop);
  // The address alone: the program starts with the sign-in open and filled.
  Launch l = launch();
  l.env.erase("QUORVANTA_TOKEN");
  RunningProgram korvel(l);
  auto item = panel.item();
  ASSERT_TRUE(item) << korvel.out() << korvel.err();
  std::string dialog;
  const auto window = [&] {
    auto found = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"});
    return found.status == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
  };
  ASSERT_TRUE(eventually([&] { return !(dialog = window()).empty(); }, 30s)) << korvel.out() << korvel.err();
  ASSERT_EQ(desktop.run({"xdotool", "windowfocus", "--sync", dialog, "key", "Return"}).status, 0);
  const auto page_served = [&] {
    for (const auto& r : server->requests())
      if (r.method == "GET" && r.path == "/login") return true;
    return false;
  };
  ASSERT_TRUE(eventually(page_served, 60s)) << korvel.out() << korvel.err();
  ASSERT_TRUE(eventually(
      [&] {
        const auto page = window();
        if (page.empty() || page == dialog) return false;
        dialog = page;
        return true;
      },
      60s))
      << korvel.out() << korvel.err();
  const auto form_sent = [&] {
    for (const auto& r : server->requests())
      if (r.method == "POST" && r.path == "/login") return true;
    return false;
  };
  // Keys typed before the page is laid out are lost: typed again then.
  for (int attempt = 0; attempt < 5 && !form_sent(); ++attempt) {
    desktop.run({"xdotool", "windowfocus", "--sync", dialog, "mousemove", "--window", dialog, "200", "400",
                 "click", "1", "key", "Tab", "ctrl+a", "type", "alice"});
    desktop.run({"xdotool", "key", "Tab", "ctrl+a", "type", "wonderland"});
    desktop.run({"xdotool", "key", "Return"});
    eventually(form_sent, 5s);
  }
  const std::string why =
      data.string() + " holds the local state of " + one.url() + ", not of " + server->url() + "; give " +
      server->url() + " a data folder of its own (--data DIR), or sign in to " + one.url() +
      " again to send what is unsent there and sign out (Logout) to free " + data.string();
  ASSERT_TRUE(korvel.wait_for_output("connect: " + why, 60s)) << korvel.out();
  EXPECT_EQ(alert_text(), why);
  EXPECT_FALSE(korvel_test::mounted(mount));
  EXPECT_EQ(korvel_core::config::load(data).url, one.url());
  EXPECT_TRUE(eventually([&] { return panel.labels(*item) == Labels{"Login", "Autostart", "Quit"}; }));

  ASSERT_TRUE(panel.click(*item, "Quit"));
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
}

TEST_F(TrayProgram, LogoutSignsOutAndTheProgramStaysInTheTray) {
  korvel_test::Panel panel(desktop);
  RunningProgram korvel(launch());
  ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel.out() << korvel.err();
  auto item = panel.item();
  ASSERT_TRUE(item);
  ASSERT_TRUE(icon_is(panel, *item, "icon-ok"));

  ASSERT_TRUE(panel.click(*item, "Logout"));
  EXPECT_TRUE(icon_is(panel, *item, "icon-base"));
  EXPECT_TRUE(eventually([&] { return panel.labels(*item) == Labels{"Login", "Autostart", "Quit"}; }));
  EXPECT_TRUE(eventually([&] { return !korvel_test::mounted(mount); }));
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(data / "korvel.toml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("test-token") == std::string::npos;
  }));

  // Signed out, a sign-in from the menu opens the server dialog; closing it
  // changes nothing, and the program then quits from the menu.
  ASSERT_TRUE(panel.click(*item, "Login"));
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    auto found = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"});
    dialog = found.out.substr(0, found.out.find('\n'));
    return found.status == 0 && !dialog.empty();
  }));
  ASSERT_TRUE(eventually([&] {
    desktop.run({"xdotool", "windowfocus", "--sync", dialog, "key", "Escape"});
    return desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"}).status != 0;
  }));
  ASSERT_TRUE(panel.click(*item, "Quit"));
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
  EXPECT_EQ(panel.properties(*item).count("IconName"), 0u);
  // Each new menu (mounted, signed out) and the end let go of the menu
  // before them once, without touching one already gone.
  EXPECT_EQ(korvel.err().find("CRITICAL"), std::string::npos) << korvel.err();
}

// Each way to end the program, on a desktop of its own.
struct Ending {
  const char* name;
  int signal;  // 0: "Quit" from the menu
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class TrayProgramEnding : public TrayProgram, public ::testing::WithParamInterface<Ending> {};

TEST_P(TrayProgramEnding, WhileTheSignInIsOpenClosesItAndEndsTheProgram) {
  korvel_test::Panel panel(desktop);
  // Nothing to sign in with: the program starts signed out.
  RunningProgram korvel(launch_without_credentials());
  auto item = panel.item();
  ASSERT_TRUE(item) << korvel.out() << korvel.err();
  ASSERT_TRUE(eventually([&] { return panel.labels(*item) == Labels{"Login", "Autostart", "Quit"}; }, 30s))
      << korvel.out();
  ASSERT_TRUE(panel.click(*item, "Login"));
  ASSERT_TRUE(eventually([&] {
    return desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"}).status == 0;
  }, 30s)) << korvel.out() << korvel.err();

  if (GetParam().signal)
    korvel.signal(GetParam().signal);
  else
    ASSERT_TRUE(panel.click(*item, "Quit"));
  // Had the dialog stayed open, the program would still wait for the user.
  EXPECT_EQ(korvel.wait(20s), 0) << korvel.out() << korvel.err();
  EXPECT_FALSE(korvel_test::mounted(mount));
}

INSTANTIATE_TEST_SUITE_P(Ways, TrayProgramEnding,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM}, Ending{"SIGHUP", SIGHUP},
                                           Ending{"Quit", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayProgram, WithoutATrayHostItRunsInTheTerminal) {
  RunningProgram korvel(launch());
  ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel.out() << korvel.err();
  korvel.signal(SIGINT);
  EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
  const std::string out = korvel.out();
  const std::string line =
      "message=\"no tray on this desktop (no StatusNotifier watcher, no system tray), running in terminal mode\"";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  // Terminal mode's own farewell.
  EXPECT_NE(out.find("message=\"exiting ...\""), std::string::npos) << out;
  EXPECT_FALSE(korvel_test::mounted(mount));
}

}  // namespace
