// The terminal sign-in, typed at the real program on a pseudo-terminal: the
// prompts and lines it shows, what it accepts, the echo of the token, the
// ways out, and colour.

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "korvel_core/config.hpp"
#include "korvel_core/remote/quorvanta/sign_in.hpp"
#include "support/eventually.hpp"
#include "support/mounts.hpp"
#include "support/quorvanta_server.hpp"
#include "support/running.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_test::Launch;
using korvel_test::RunningProgram;

// What the terminal showed, with its output line ends back to plain ones.
std::string plain(std::string shown) {
  // The terminal turns each newline it outputs into CR LF. Only a CR directly followed by LF is
  // dropped, so a lone CR is kept.
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (!(shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n')) out.push_back(shown[i]);
  return out;
}

// Reads the ECHO flag from the pseudo-terminal's current settings, which show whether typed input
// is being shown back.
bool echoes(const RunningProgram& p) { return p.settings().c_lflag & ECHO; }

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "served");
    korvel_test::QuorvantaServer::Options options;
    options.root = dir.path() / "served";
    server = std::make_unique<korvel_test::QuorvantaServer>(options);
  }

  // Entries in extra override the defaults. A value of "<unset>" removes the variable altogether,
  // as the TERM case of the colour test needs.
  Launch launch(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", (dir.path() / "home").string()},
                                              {"XDG_DATA_HOME", (dir.path() / "xdg").string()},
                                              {"TERM", "xterm"}};
    for (auto& [k, v] : extra) env[k] = v;
    // erase returns the next iterator, so the loop advances only when it keeps an entry.
    for (auto it = env.begin(); it != env.end();) it = it->second == "<unset>" ? env.erase(it) : std::next(it);
    return Launch{.args = {mount.string()}, .env = env, .cwd = dir.path()};
  }
  // The data directory under XDG_DATA_HOME, where a successful sign-in saves its server and token.
  fs::path data() const { return dir.path() / "xdg" / "quorvanta"; }

  // The two prompts a run can stop at, with the environment that leads there.
  struct Prompt {
    const char* name;
    std::map<std::string, std::string> env;
    const char* prompt;
  };
  std::vector<Prompt> prompts() const {
    return {
        {"server prompt", {}, " Server: "},
        // A server from the environment is probed at once: no server prompt.
        {"token prompt", {{"QUORVANTA_SERVER", server->url()}}, " Token: "},
    };
  }

  korvel_test::TempDir dir;
  fs::path mount = dir.path() / "mnt";
  // Declared after dir, so it is destroyed before the temporary directory, because members are
  // destroyed in reverse order.
  korvel_test::MountGuard unmount{mount};
  std::unique_ptr<korvel_test::QuorvantaServer> server;
};

TEST_F(SignIn, AWrongServerAndARejectedTokenAreAskedAgainThenTheSessionMounts) {
  RunningProgram korvel(launch({{"NO_COLOR", "1"}}));
  ASSERT_TRUE(korvel.wait_for(" Server: "));
  // Nothing listens on port 1: that server may be right, but it is down.
  korvel.type("http://127.0.0.1:1\n");
  // Only the start of the line is fixed, because the transfer error's details that follow it vary.
  ASSERT_TRUE(korvel.wait_for(" ✗ http://127.0.0.1:1 cannot be reached: error in HTTP transfer: "))
      << korvel.shown();
  ASSERT_TRUE(korvel.wait_for("\n\n Server: ")) << korvel.shown();
  // An address that does not parse is said to be one, not a server that failed.
  korvel.type("sftp://user@host:99999\n");
  ASSERT_TRUE(
      korvel.wait_for(" ✗ sftp://user@host:99999 is not a valid server address: invalid port number\n\n Server: "))
      << korvel.shown();
  // A server that answers, but not as a Quorvanta server.
  server->inject("GET", "/about", korvel_test::Fault{.status = 200});
  korvel.type(server->url() + "\n");
  ASSERT_TRUE(korvel.wait_for(" ✗ " + server->url() + " is not a Quorvanta server\n\n Server: "))
      << korvel.shown();
  // An unreachable server and a malformed address are reported as such, never as a server of the
  // wrong kind.
  EXPECT_EQ(korvel.shown().find("127.0.0.1:1 is not a Quorvanta server"), std::string::npos)
      << korvel.shown();
  EXPECT_EQ(korvel.shown().find("99999 is not a Quorvanta server"), std::string::npos) << korvel.shown();
  // Without a scheme the address means https, which this plain server does
  // not speak: the line ends by naming the address that was likely meant.
  const std::string hostport = server->url().substr(std::string("http://").size());
  korvel.type(hostport + "\n");
  ASSERT_TRUE(korvel.wait_for(" ✗ https://" + hostport + " answered, but the TLS handshake failed: "))
      << korvel.shown();
  ASSERT_TRUE(korvel.wait_for("; if it is a plain HTTP server, write " + server->url() + "\n\n Server: "))
      << korvel.shown();

  // The address is typed with a trailing slash, yet the confirmation and the saved URL below have
  // none.
  korvel.type(server->url() + "/\n");
  const std::string link = korvel_core::remote::quorvanta::login_url(server->url());
  ASSERT_TRUE(korvel.wait_for(" Token: ")) << korvel.shown();
  EXPECT_NE(plain(korvel.shown()).find(" ✓ Quorvanta 2.4.1 at " + server->url() +
                                       "\n\n Open this link in a browser, sign in and copy the token shown:\n\n   " +
                                       link + "\n\n Token: "),
            std::string::npos)
      << korvel.shown();
  // Echo is switched off for the token prompt, so the token typed next is not shown.
  EXPECT_TRUE(korvel_test::eventually([&] { return !echoes(korvel); }));

  korvel.type("not-the-token\n");
  ASSERT_TRUE(korvel.wait_for(" ✗ " + server->url() + " refused the sign-in: permission denied\n\n Token: "))
      << korvel.shown();
  EXPECT_TRUE(korvel_test::eventually([&] { return !echoes(korvel); }));

  // Blanks around a pasted token do not count.
  korvel.type("  test-token \t\n");
  ASSERT_TRUE(korvel.wait_for(" ✓ Signed in\n")) << korvel.shown();
  // Neither the rejected nor the accepted token ever appears in what the terminal showed.
  EXPECT_EQ(korvel.shown().find("not-the-token"), std::string::npos) << "the token was echoed";
  EXPECT_EQ(korvel.shown().find("test-token"), std::string::npos) << "the token was echoed";
  // Echo is back on once the token has been read.
  EXPECT_TRUE(echoes(korvel));

  // The sign-in's credentials mount and are remembered.
  ASSERT_TRUE(korvel.wait_for_output("mounted " + mount.string())) << korvel.out();
  EXPECT_TRUE(korvel_test::mounted(mount));
  const auto saved = korvel_core::config::load(data());
  EXPECT_EQ(saved.url, server->url());
  // The blanks typed around the token are gone from what is saved.
  EXPECT_EQ(saved.token, "test-token");

  // An interrupt after mounting ends the run with status 0 and leaves the mount point unmounted.
  korvel.signal(SIGINT);
  EXPECT_EQ(korvel.wait(), 0) << korvel.out();
  EXPECT_FALSE(korvel_test::mounted(mount));
}

TEST_F(SignIn, EndOfInputAtEitherPromptEndsWithoutASession) {
  for (const auto& k : prompts()) {
    SCOPED_TRACE(k.name);
    auto env = k.env;
    env["NO_COLOR"] = "";
    RunningProgram korvel(launch(env));
    ASSERT_TRUE(korvel.wait_for(k.prompt)) << korvel.shown();
    // Ctrl-D at the start of an input line is end of input in canonical mode.
    korvel.type("\x04");
    ASSERT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
    const auto shown = plain(korvel.shown());
    // The prompt is followed only by a newline, and the run ends with status 0.
    EXPECT_TRUE(shown.ends_with(std::string(k.prompt) + "\n")) << shown;
    // The server prompt appears only when QUORVANTA_SERVER does not supply the server.
    EXPECT_EQ(shown.find(" Server: ") == std::string::npos, k.env.contains("QUORVANTA_SERVER")) << shown;
    EXPECT_NE(korvel.out().find("message=\"session not defined ...\""), std::string::npos) << korvel.out();
    EXPECT_TRUE(echoes(korvel));
    // Ending without a session never creates the mount point.
    EXPECT_FALSE(fs::exists(mount));
  }
}

TEST_F(SignIn, CtrlCEndsTheProgramWithTheTerminalEchoingAgain) {
  for (const auto& k : prompts()) {
    SCOPED_TRACE(k.name);
    RunningProgram korvel(launch(k.env));
    ASSERT_TRUE(korvel.wait_for(k.prompt)) << korvel.shown();
    // At the token prompt, waits for echo to go off, so the check below shows that the interrupt
    // turned it back on.
    if (k.env.contains("QUORVANTA_SERVER")) {
      ASSERT_TRUE(korvel_test::eventually([&] { return !echoes(korvel); }));
    }
    korvel.type("secr");
    // Ctrl-C makes the terminal driver send SIGINT, and the program exits with 128 + SIGINT, which
    // is 130.
    korvel.type("\x03");
    EXPECT_EQ(korvel.wait(), 128 + SIGINT) << korvel.out() << korvel.err();
    EXPECT_TRUE(echoes(korvel));
    // An interrupt is not reported as a missing session, unlike end of input.
    EXPECT_EQ(korvel.out().find("session not defined"), std::string::npos) << korvel.out();
  }
}

TEST_F(SignIn, ColourFollowsNoColorAndTerm) {
  struct Case {
    std::map<std::string, std::string> env;
    bool colour;
  };
  // An unset TERM still gets colour. NO_COLOR with any value, even empty or "0", turns colour off,
  // as does TERM=dumb.
  const Case cases[] = {
      {{{"TERM", "xterm"}}, true},
      {{{"TERM", "<unset>"}}, true},
      {{{"NO_COLOR", ""}}, false},
      {{{"NO_COLOR", "0"}}, false},
      {{{"TERM", "dumb"}}, false},
  };
  // The banner is in bold and dim, the prompt in bold, and each escape is followed by a reset.
  const std::string painted = "\n \x1b[1mkorvel\x1b[0m \x1b[2mv0.1.0 · sign in to Quorvanta\x1b[0m\n\n\x1b[1m Server: \x1b[0m";
  const std::string bare = "\n korvel v0.1.0 · sign in to Quorvanta\n\n Server: ";
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.env));
    RunningProgram korvel(launch(k.env));
    ASSERT_TRUE(korvel.wait_for("Server: ")) << korvel.shown();
    // An unreachable address makes the program print a failure mark, whose colour is then checked.
    korvel.type("http://127.0.0.1:1\n");
    ASSERT_TRUE(korvel.wait_for("cannot be reached")) << korvel.shown();
    korvel.type("\x04");
    ASSERT_EQ(korvel.wait(), 0);
    const auto shown = plain(korvel.shown());
    if (k.colour) {
      EXPECT_TRUE(shown.starts_with(painted)) << shown;
      EXPECT_NE(shown.find(" \x1b[31m✗\x1b[0m http://127.0.0.1:1 cannot"), std::string::npos) << shown;
    } else {
      EXPECT_TRUE(shown.starts_with(bare)) << shown;
      // Without colour, no escape byte appears anywhere in the output.
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    }
  }
}

}  // namespace
