// The web part of the graphical sign-in, in a real web view on a private X
// server against the test server's sign-in page: the page filled in and
// sent, the session token put together from the cookies it sets; addresses
// typed in another spelling than the engine's; cookies without a token; and
// certificates, refused by default and accepted with the leave of the data
// folder in use, in a web context that belongs to one sign-in only.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvel_gtk/gui/login_gui.hpp"
#include "support/desktop.hpp"
#include "support/quorvanta_server.hpp"
#include "support/sign_in_driver.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_gtk::gui::Credentials;
using korvel_gtk::gui::login_gui::login_webkit;
using korvel_test::Script;

// Long enough that the server spreads it over five cookies.
const std::string token = "k7-session-0123456789abcdef-ghijklmnop";

Script& enter(Script& script, const std::string& address) {
  return script.then("the server dialog takes " + address, [address] {
    GtkEntry* entry = korvel_test::server_entry();
    if (!entry) return false;
    gtk_entry_set_text(entry, address.c_str());
    return korvel_test::click("Login");
  });
}

// Runs `script` once the view has loaded a page whose address holds `part`.
Script& on_page(Script& s, const std::string& part, const std::string& script) {
  return s.then("a page at " + part + " runs a script", [part, script] {
    GtkWidget* view = korvel_test::web_view();
    if (!view) return false;
    auto page = korvel_test::loaded_page(view);
    if (!page || page->find(part) == std::string::npos) return false;
    return korvel_test::run_script(view, script);
  }, 60s);
}

// The test server's sign-in form, filled in as the user would and sent.
const std::string fill_form =
    "document.querySelector('input[name=user]').value = 'alice';"
    "document.querySelector('input[name=password]').value = 'wonderland';"
    "document.forms[0].submit();";

class WebSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (korvel_test::gtk_started_elsewhere()) GTEST_SKIP() << "GTK ran on another test's display: run alone";
    fs::create_directories(data);
    fs::create_directories(served);
    ASSERT_TRUE(korvel_test::start_gtk());
  }

  std::unique_ptr<korvel_test::QuorvantaServer> serve(korvel_test::QuorvantaServer::Options o = {}) {
    o.root = served;
    o.token = token;
    // The engine keeps its connections open; the server's stop waits them out.
    o.idle_connection_limit = 1s;
    return std::make_unique<korvel_test::QuorvantaServer>(std::move(o));
  }

  // The saved session of the data folder the sign-in is given.
  void save_session(const std::string& url, bool insecure) {
    std::ofstream(data / "korvel.toml") << fmt::format("[session]\nurl = \"{}\"\ntoken = \"\"\ninsecure = {}\n", url,
                                                       insecure ? "true" : "false");
  }

  struct Outcome {
    std::optional<Credentials> credentials;
    std::string failure;
  };
  Outcome sign_in(const std::string& prefill, const std::function<void(Script&)>& moves,
                  std::shared_ptr<korvel_gtk::gui::login_gui::Stop> stop = nullptr) {
    Script script;
    moves(script);
    auto got = login_webkit(prefill, data, std::move(stop));
    return {got, script.failure()};
  }

  korvel_test::Desktop desktop;
  korvel_test::TempDir dir;
  fs::path data = dir / "data";
  fs::path served = dir / "served";
};

TEST_F(WebSignIn, TheFilledInPageGivesTheTokenFromItsCookies) {
  auto server = serve();
  const char* shots = std::getenv("KORVEL_SCREENSHOTS");
  auto out = sign_in(server->url(), [&](Script& s) {
    s.then("Login", [] { return korvel_test::click("Login"); });
    s.then("the sign-in page shows", [&] {
      GtkWidget* view = korvel_test::web_view();
      auto page = view ? korvel_test::loaded_page(view) : std::nullopt;
      if (!page || page->find("/login?next=/api/session/token") == std::string::npos) return false;
      if (shots) desktop.screenshot(fs::path(shots) / "sign-in-page.png");
      return true;
    }, 60s);
    on_page(s, "/login", fill_form);
  });
  EXPECT_EQ(out.failure, "");
  ASSERT_TRUE(out.credentials);
  EXPECT_EQ(*out.credentials, (Credentials{server->url(), token}));
}

TEST_F(WebSignIn, AnAddressTypedInAnotherSpellingStillCompletes) {
  // The default port needs port 80; where it is taken only the host's case
  // differs from what the engine reports.
  std::unique_ptr<korvel_test::QuorvantaServer> server;
  std::string typed;
  try {
    server = serve({.port = 80});
    typed = "HTTP://LocalHost:80/";
  } catch (const std::runtime_error&) {
    server = serve();
    typed = fmt::format("http://LOCALHOST:{}", server->port());
  }
  auto out = sign_in("", [&](Script& s) {
    enter(s, typed);
    on_page(s, "/login", fill_form);
  });
  EXPECT_EQ(out.failure, "") << typed;
  ASSERT_TRUE(out.credentials) << typed;
  const std::string normalised = typed.ends_with("/") ? typed.substr(0, typed.size() - 1) : typed;
  EXPECT_EQ(*out.credentials, (Credentials{normalised, token}));
}

TEST_F(WebSignIn, CookiesWithoutATokenKeepThePageOpenAndSaySo) {
  auto server = serve();
  std::string note;
  auto out = sign_in(server->url(), [&](Script& s) {
    s.then("Login", [] { return korvel_test::click("Login"); });
    // At the session-token address with a cookie, but not the token's.
    on_page(s, "/login", "document.cookie = 'theme=dark; path=/api/'; location.href = '/api/session/token';");
    s.then("the dialog says the token is not there yet", [&] {
      auto shown = korvel_test::web_note();
      if (!shown || shown->empty()) return false;
      note = *shown;
      return true;
    });
    // The user goes on and signs in.
    s.then("back to the sign-in page", [&] {
      return korvel_test::run_script(korvel_test::web_view(),
                                     "location.href = '/login?next=/api/session/token';");
    });
    on_page(s, "/login", fill_form);
  });
  EXPECT_EQ(note, "The session token was not found yet.");
  EXPECT_EQ(out.failure, "");
  ASSERT_TRUE(out.credentials);
  EXPECT_EQ(out.credentials->token, token);
}

TEST_F(WebSignIn, AStopFromAnotherThreadClosesThePage) {
  auto server = serve();
  auto stop = std::make_shared<korvel_gtk::gui::login_gui::Stop>();
  auto out = sign_in(server->url(), [&](Script& s) {
    s.then("Login", [] { return korvel_test::click("Login"); });
    s.then("the sign-in page shows", [] {
      GtkWidget* view = korvel_test::web_view();
      auto page = view ? korvel_test::loaded_page(view) : std::nullopt;
      return page && page->find("/login") != std::string::npos;
    }, 60s);
    s.then("stopped", [stop] {
       std::thread([stop] { stop->request(); }).join();
       return true;
     }).linger(10s);
  }, stop);
  EXPECT_EQ(out.failure, "");
  EXPECT_FALSE(out.credentials);
  korvel_test::pump_until([] { return false; }, 200ms);
  EXPECT_FALSE(korvel_test::web_view());
}

TEST_F(WebSignIn, CertificatesAreCheckedUnlessTheDataFolderInUseSaysNot) {
  auto secure = serve({.tls = korvel_test::make_self_signed(dir.path())});
  auto plain = serve();

  // Leave to skip the check, saved for this server in the folder in use
  // (not the default one), reaches the probe and the page.
  save_session(secure->url(), true);
  auto accepted = sign_in(secure->url(), [&](Script& s) {
    s.then("Login", [] { return korvel_test::click("Login"); });
    on_page(s, "/login", fill_form);
  });
  EXPECT_EQ(accepted.failure, "");
  ASSERT_TRUE(accepted.credentials);
  EXPECT_EQ(*accepted.credentials, (Credentials{secure->url(), token}));

  // The next sign-in has no such leave: the engine refuses the certificate
  // of a page it is sent to, and the dialog says why.
  save_session(plain->url(), false);
  std::string note;
  auto refused = sign_in(plain->url(), [&](Script& s) {
    s.then("Login", [] { return korvel_test::click("Login"); });
    on_page(s, "/login", fmt::format("location.href = '{}/login';", secure->url()));
    s.then("the dialog says why", [&] {
      auto shown = korvel_test::web_note();
      if (!shown || shown->empty()) return false;
      note = *shown;
      return true;
    }, 60s);
    s.then("the user closes the window", [] {
      korvel_test::close_dialogs();
      return true;
    });
  });
  EXPECT_EQ(refused.failure, "");
  EXPECT_FALSE(refused.credentials);
  EXPECT_EQ(note, "The server's certificate was refused: it is not signed by an authority this computer trusts.");
}

}  // namespace

// The web engine's JavaScript heap reserves and guards memory in ways the
// leak checker's tracer cannot walk: it crashes at exit. Leaks are still
// checked by the sign-in tests that never load the engine.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
