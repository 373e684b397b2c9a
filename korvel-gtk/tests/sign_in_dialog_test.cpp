// The graphical sign-in up to the web page, in real windows on a private X
// server: the server dialog (Enter, blank addresses, closing), the check of
// the server off the GTK thread with its cancel, the alerts for a server that
// cannot be reached or is no Quorvanta server, an "sftp://" address that
// signs in without the web engine, and the alert when the engine is missing.
// None of these loads the web engine into the test process.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "korvel_gtk/gui/background_probe.hpp"
#include "korvel_gtk/gui/login_gui.hpp"
#include "support/desktop.hpp"
#include "support/quorvanta_server.hpp"
#include "support/sign_in_driver.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/test_user.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_gtk::gui::Credentials;
using korvel_gtk::gui::login_gui::login_webkit;
using korvel_test::Script;

// A loopback port nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool engine_loaded() { return ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// Fills the server dialog's entry with `address` and clicks "Login".
Script& enter(Script& script, const std::string& address) {
  return script.then("the server dialog takes " + address, [address] {
    GtkEntry* entry = korvel_test::server_entry();
    if (!entry) return false;
    gtk_entry_set_text(entry, address.c_str());
    return korvel_test::click("Login");
  });
}

// Reads the alert into `text` and closes it with its own button.
Script& read_alert(Script& script, std::string& text) {
  return script.then("an alert shows", [&text] {
    auto shown = korvel_test::alert_text();
    if (!shown) return false;
    text = *shown;
    return korvel_test::click("Close");
  });
}

struct Outcome {
  std::optional<Credentials> credentials;
  std::string failure;  // of the script
};

class SignInDialog : public ::testing::Test {
 protected:
  // Runs the sign-in with its script; GTK starts here, in the test process.
  Outcome sign_in(const std::string& prefill, const std::function<void(Script&)>& moves,
                  std::shared_ptr<korvel_gtk::gui::login_gui::Stop> stop = nullptr) {
    if (!korvel_test::start_gtk()) return {std::nullopt, "no display"};
    Script script;
    moves(script);
    auto got = login_webkit(prefill, data, std::move(stop));
    return {got, script.failure()};
  }

  korvel_test::Desktop desktop;
  korvel_test::TempDir dir;
  fs::path data = dir / "data";

  void SetUp() override {
    if (korvel_test::gtk_started_elsewhere()) GTEST_SKIP() << "GTK ran on another test's display: run alone";
    fs::create_directories(data);
  }
};

TEST_F(SignInDialog, EnterInTheAddressEntryActsAsLogin) {
  const std::string server = fmt::format("http://127.0.0.1:{}", closed_port());
  std::string alert;
  auto out = sign_in("", [&](Script& s) {
    s.then("the entry has the keyboard", [this, server] {
       GtkEntry* entry = korvel_test::server_entry();
       if (!entry || !gtk_widget_get_mapped(GTK_WIDGET(entry))) return false;
       const std::string xid = korvel_test::xid_of(gtk_widget_get_toplevel(GTK_WIDGET(entry)));
       // Without a window manager nothing gives the dialog the focus.
       if (desktop.run({"xdotool", "windowfocus", "--sync", xid}).status != 0) return false;
       return desktop.run({"xdotool", "type", "--delay", "5", server}).status == 0;
     }).then("typed text arrived", [server] {
      GtkEntry* entry = korvel_test::server_entry();
      return entry && server == gtk_entry_get_text(entry);
    }).then("Enter pressed", [this] { return desktop.run({"xdotool", "key", "Return"}).status == 0; });
    read_alert(s, alert);
  });
  EXPECT_EQ(out.failure, "");
  EXPECT_FALSE(out.credentials);
  EXPECT_TRUE(alert.starts_with(server + " cannot be reached: ")) << alert;
}

TEST_F(SignInDialog, NothingTypedOrTheWindowClosedEndsWithoutAProbe) {
  korvel_test::QuorvantaServer server({.root = dir / "served"});
  fs::create_directories(dir / "served");
  const std::pair<std::string, std::function<void(Script&)>> cases[] = {
      {"only blanks", [](Script& s) { enter(s, " \t  "); }},
      {"window closed",
       [](Script& s) {
         s.then("the dialog shows", [] {
           if (!korvel_test::server_entry()) return false;
           korvel_test::close_dialogs();
           return true;
         });
       }},
  };
  for (const auto& [what, moves] : cases) {
    bool alert_seen = false;
    auto out = sign_in(server.url(), [&, moves = moves](Script& s) {
      moves(s);
      // Any alert would come before the sign-in returns; watch for one.
      s.then("no alert", [&] {
        alert_seen |= korvel_test::alert_text().has_value();
        if (alert_seen) korvel_test::click("Close");
        return false;
      }, 3600s);
    });
    EXPECT_FALSE(out.credentials) << what;
    EXPECT_FALSE(alert_seen) << what;
    EXPECT_TRUE(server.requests().empty()) << what << ": the server was asked";
  }
}

TEST_F(SignInDialog, ProbeFailuresSayWhetherTheServerWasReached) {
  fs::create_directories(dir / "served");
  korvel_test::QuorvantaServer plain({.root = dir / "served"});
  korvel_test::QuorvantaServer secure({.root = dir / "served", .tls = korvel_test::make_self_signed(dir.path())});
  const std::string refused = fmt::format("http://127.0.0.1:{}", closed_port());
  const std::string plain_hostport = plain.url().substr(std::string("http://").size());

  struct Case {
    std::string typed;
    std::function<void()> arrange;
    std::string starts;      // the alert begins so
    std::string mentions;    // and holds this
    std::string ends = {};   // and ends so
  };
  const Case cases[] = {
      {refused, [] {}, refused + " cannot be reached: ", "connect"},
      // Shown as typed, normalised before the probe: https is tried, and the
      // alert names the plain address that was likely meant.
      {" " + plain_hostport + "/ ", [] {}, "https://" + plain_hostport + " answered, but the TLS handshake failed: ",
       "SSL", "; if it is a plain HTTP server, write " + plain.url()},
      // Without leave to skip the check, the self-signed certificate is refused.
      {secure.url(), [] {}, secure.url() + " answered, but the TLS handshake failed: ", "certificate"},
      {plain.url(),
       [&] {
         plain.inject("GET", "/about", {.status = 200, .body = std::string("<html>a web site</html>")});
       },
       plain.url() + " is not a Quorvanta server", "", plain.url() + " is not a Quorvanta server"},
      {"https://127.0.0.1:99999", [] {}, "https://127.0.0.1:99999 is not a valid server address: ", "port",
       "invalid port number"},
  };
  for (const auto& c : cases) {
    c.arrange();
    std::string alert;
    auto out = sign_in("", [&](Script& s) {
      enter(s, c.typed);
      read_alert(s, alert);
    });
    EXPECT_EQ(out.failure, "") << c.typed;
    EXPECT_FALSE(out.credentials) << c.typed;
    EXPECT_TRUE(alert.starts_with(c.starts)) << c.typed << " gave: " << alert;
    EXPECT_NE(alert.find(c.mentions), std::string::npos) << c.typed << " gave: " << alert;
    EXPECT_TRUE(alert.ends_with(c.ends)) << c.typed << " gave: " << alert;
    // One line, as the terminal and the log give it.
    EXPECT_EQ(alert.find('\n'), std::string::npos) << c.typed << " gave: " << alert;
  }
  EXPECT_FALSE(engine_loaded());
}

TEST_F(SignInDialog, ASlowProbeShowsItIsCheckingAndCancelReturnsAtOnce) {
  fs::create_directories(dir / "served");
  korvel_test::QuorvantaServer server({.root = dir / "served"});
  // The server holds the probe until the test lets it go (or 60 s pass).
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> asked{false};
  server.inject("GET", "/about", {.hold = [&] {
                  asked = true;
                  std::unique_lock lock(m);
                  cv.wait_for(lock, 60s, [&] { return released; });
                }});
  auto release = [&] {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  };

  std::string checking;
  int ticks_while_held = 0;
  auto out = sign_in("", [&](Script& s) {
    enter(s, server.url());
    s.then("the server is asked", [&] { return asked.load(); })
        .then("the dialog says it is checking", [&] {
          auto shown = korvel_test::checking_text();
          if (shown) checking = *shown;
          return shown.has_value();
        })
        // The main loop goes on while the server takes its time.
        .then("the main loop turns", [&] { return ++ticks_while_held >= 5; })
        .then("cancel", [] { return korvel_test::click("Cancel"); });
  });
  const bool still_held = [&] {
    std::lock_guard lock(m);
    return !released;
  }();
  EXPECT_EQ(out.failure, "");
  EXPECT_FALSE(out.credentials);
  EXPECT_TRUE(still_held) << "the sign-in waited for the probe";
  EXPECT_EQ(checking, "Checking " + server.url() + "…");

  // The probe's late answer is dropped: nothing shows, nothing is loaded.
  release();
  bool alert_seen = false;
  EXPECT_TRUE(korvel_test::pump_until([&] {
    alert_seen |= korvel_test::alert_text().has_value();
    return korvel_gtk::gui::background_probe::in_flight() == 0;
  }));
  korvel_test::pump_until([] { return false; }, 200ms);
  EXPECT_FALSE(alert_seen);
  EXPECT_FALSE(korvel_test::alert_text());
  EXPECT_FALSE(engine_loaded());
}

TEST_F(SignInDialog, AStopFromAnotherThreadClosesWhicheverDialogIsOpen) {
  fs::create_directories(dir / "served");
  korvel_test::QuorvantaServer server({.root = dir / "served"});
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  server.inject("GET", "/about", {.hold = [&] {
                  std::unique_lock lock(m);
                  cv.wait_for(lock, 60s, [&] { return released; });
                }});
  const std::string refused = fmt::format("http://127.0.0.1:{}", closed_port());

  struct Case {
    const char* name;
    std::function<void(Script&)> reach;  // up to the dialog the stop closes
  };
  const Case cases[] = {
      {"server dialog",
       [](Script& s) { s.then("the server dialog shows", [] { return korvel_test::server_entry() != nullptr; }); }},
      {"checking dialog",
       [&](Script& s) {
         enter(s, server.url()).then("the dialog says it is checking",
                                     [] { return korvel_test::checking_text().has_value(); });
       }},
      {"alert",
       [&](Script& s) {
         enter(s, refused).then("an alert shows", [] { return korvel_test::alert_text().has_value(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stop = std::make_shared<korvel_gtk::gui::login_gui::Stop>();
    auto out = sign_in("", [&](Script& s) {
      c.reach(s);
      s.then("stopped", [stop] {
         std::thread([stop] { stop->request(); }).join();
         return true;
       }).linger(10s);
    }, stop);
    EXPECT_EQ(out.failure, "");
    EXPECT_FALSE(out.credentials);
    korvel_test::pump_until([] { return false; }, 200ms);
    EXPECT_FALSE(korvel_test::server_entry());
    EXPECT_FALSE(korvel_test::checking_text());
    EXPECT_FALSE(korvel_test::alert_text());
  }
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();

  // Stopped before it starts, the sign-in shows nothing.
  auto stop = std::make_shared<korvel_gtk::gui::login_gui::Stop>();
  stop->request();
  bool shown = false;
  auto out = sign_in("", [&](Script& s) {
    s.then("nothing shows", [&] {
      shown |= korvel_test::server_entry() != nullptr;
      return false;
    }, 10s);
  }, stop);
  EXPECT_FALSE(out.credentials);
  EXPECT_FALSE(shown);
}

TEST_F(SignInDialog, SftpAddressSignsInWithoutTheWebEngine) {
  auto user = korvel_test::test_user();
  if (!user) GTEST_SKIP() << "needs the test user (run as root)";
  korvel_test::Sshd sshd;
  korvel_test::TestUserKeys keys(*user);
  sshd.prepare_client(keys.dir());
  keys.hand_over();
  const std::string address = fmt::format("sftp://{}@{}:{}/", user->name, sshd.host(), sshd.port());
  // Refused: a server whose host key the user's known_hosts does not list.
  korvel_test::Sshd stranger;
  const std::string unknown = fmt::format("sftp://{}@{}:{}/", user->name, stranger.host(), stranger.port());
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  // The key is found through the password database, so the sign-in runs as
  // the test user, in a child that starts GTK on its own.
  auto answer = korvel_test::as_user(*user, [&]() -> korvel_test::UserAnswer {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (!korvel_test::start_gtk()) return korvel_core::unexpected(std::string("no display"));
    std::string report;
    for (const auto& typed : {address, unknown}) {
      std::string alert;
      Script script;
      enter(script, typed);
      if (typed == unknown) read_alert(script, alert);
      auto got = login_webkit("", data);
      if (!script.failure().empty()) return korvel_core::unexpected(script.failure());
      report += got ? got->server + " " + got->token : "none: " + alert;
      report += "\n";
    }
    report += engine_loaded() ? "engine loaded" : "no engine";
    return report;
  });
  ASSERT_TRUE(answer) << answer.error();
  // Normalised: no trailing slash.
  // The unknown server's key: what to do about it.
  EXPECT_EQ(*answer, address.substr(0, address.size() - 1) +
                         " n/a\nnone: " + unknown.substr(0, unknown.size() - 1) +
                         ": ssh: Unknown server key; connect once with `ssh " +
                         fmt::format("-p {} {}@{}", stranger.port(), user->name, stranger.host()) +
                         "` to record its host key\nno engine");
}

// Runs `work` in a child whose mount namespace hides the web engine's
// library behind /dev/null; its answer, or why there is none.
std::string with_engine_hidden(const std::function<std::string()>& work) {
  const fs::path library = fs::canonical("/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0");
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) != 0)
      out = "cannot hide the engine";
    else
      out = work();
    (void)!::write(pipe[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string got;
  pollfd p{pipe[0], POLLIN, 0};
  while (::poll(&p, 1, 120'000) > 0) {
    char buf[4096];
    const ssize_t n = ::read(pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return got;
}

TEST_F(SignInDialog, AMissingWebEngineShowsTheInstallAlert) {
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0")) GTEST_SKIP() << "no engine to hide";
  fs::create_directories(dir / "served");
  // Everything with threads starts in the child: a fork copies only the
  // thread that calls it, and any lock another thread held stays locked.
  const std::string answer = with_engine_hidden([&] {
    korvel_test::QuorvantaServer server({.root = dir / "served"});
    if (!korvel_test::start_gtk()) return std::string("no display");
    std::string alert;
    Script script;
    enter(script, server.url());
    read_alert(script, alert);
    auto got = login_webkit("", data);
    if (!script.failure().empty()) return script.failure();
    return (got ? std::string("signed in\n") : std::string()) + alert;
  });
  EXPECT_EQ(answer,
            "webkit2gtk is not installed\n\nInstall webkit2gtk, or set QUORVANTA_SERVER and QUORVANTA_TOKEN.");
}

}  // namespace
