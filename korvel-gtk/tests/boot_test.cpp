// Where a run's credentials come from: the environment over the saved
// session, and a token without a server refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel_core/overloaded.hpp"
#include "korvel_gtk/app/boot.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

namespace {

using korvel_gtk::Boot;
using korvel_test::write_file;

constexpr const char* saved_session =
    "[session]\nurl = \"https://saved.example\"\ntoken = \"saved-token\"\ninsecure = false\n";

// "env a t", "stored a t", "prefill", "blank": the choice as one text.
std::string describe(const Boot& boot) {
  return std::visit(korvel_core::overloaded{
                        [](const Boot::Env& b) { return "env " + b.credentials.server + " " + b.credentials.token; },
                        [](const Boot::Stored& b) {
                          return "stored " + b.credentials.server + " " + b.credentials.token;
                        },
                        [](const Boot::Prefill&) { return std::string("prefill"); },
                        [](const Boot::Blank&) { return std::string("blank"); },
                    },
                    boot.source);
}

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

TEST(Boot, ChoiceTable) {
  struct Case {
    std::optional<std::string> server;
    std::optional<std::string> token;
    std::optional<std::string> config;  // korvel.toml, none: no file
    std::string boot;                   // or "error: " and the error
    std::string prefill;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "blank", ""},
      {"example.org/", "tok", std::nullopt, "env https://example.org tok", "https://example.org"},
      // The token is used exactly as set, surrounding blanks included.
      {"  http://h:8080//\t", " tok ", std::nullopt, "env http://h:8080  tok ", "http://h:8080"},
      {"example.org", std::nullopt, std::nullopt, "prefill", "https://example.org"},
      {"example.org", " \t", std::nullopt, "prefill", "https://example.org"},
      {"   ", std::nullopt, std::nullopt, "blank", ""},
      {"\u3000", std::nullopt, saved_session, "stored https://saved.example saved-token", ""},
      {std::nullopt, "tok", std::nullopt, "error: \"QUORVANTA_TOKEN needs QUORVANTA_SERVER\"", ""},
      {"   ", "tok", std::nullopt, "error: \"QUORVANTA_TOKEN needs QUORVANTA_SERVER\"", ""},
      {"\xff.example", "tok", std::nullopt, "error: \"QUORVANTA_TOKEN needs QUORVANTA_SERVER\"", ""},
      {"\xff.example", std::nullopt, std::nullopt, "blank", ""},
      {std::nullopt, std::nullopt, saved_session, "stored https://saved.example saved-token", ""},
      // The environment wins over the saved session, which is then not read at all.
      {"other.example", "tok", saved_session, "env https://other.example tok", "https://other.example"},
      {"other.example", std::nullopt, saved_session, "prefill", "https://other.example"},
      {std::nullopt, std::nullopt, "[session]\nurl = \"https://saved.example\"\n", "blank", ""},
      {std::nullopt, std::nullopt, "[session]\ntoken = \"t\"\n", "blank", ""},
      {std::nullopt, std::nullopt, "this is [not toml", "blank", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.server) + " " + ::testing::PrintToString(c.token) + " " +
                 ::testing::PrintToString(c.config));
    korvel_test::TempDir data;
    if (c.config) write_file(data / "korvel.toml", *c.config);
    set_or_unset("QUORVANTA_SERVER", c.server);
    set_or_unset("QUORVANTA_TOKEN", c.token);
    auto choice = korvel_gtk::app::choose_boot(data.path());
    if (choice) {
      EXPECT_EQ(describe(choice->boot), c.boot);
      EXPECT_EQ(choice->prefill, c.prefill);
    } else {
      EXPECT_EQ("error: " + choice.error().diagnostic(), c.boot);
    }
    // The token never outlives its reading; the server stays for whoever needs it.
    EXPECT_EQ(std::getenv("QUORVANTA_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("QUORVANTA_SERVER") != nullptr, c.server.has_value());
  }
  ::unsetenv("QUORVANTA_SERVER");
}

// The same rules seen from outside, where the exit status and the
// "Error: " line are what a user gets.
TEST(Boot, ProgramEndsWithTheChoiceOrTheError) {
  struct Case {
    std::map<std::string, std::string> env;
    bool saved;
    int status;
    std::string err;
    std::vector<std::string> messages;  // of the log lines, in order
  };
  // Every address here fails at once: the builder refuses port 70000, and
  // nothing listens on port 1 (the sign-in's probe), so no run mounts.
  const std::string refused =
      "connect: https://saved.example:70000 is not a valid server address: invalid port number";
  const std::vector<Case> cases = {
      {{{"QUORVANTA_TOKEN", "tok-9f3e"}}, true, 1, "Error: \"QUORVANTA_TOKEN needs QUORVANTA_SERVER\"\n", {}},
      // The environment wins over the saved session, and its failure ends the run.
      {{{"QUORVANTA_SERVER", "env.example:70000/"}, {"QUORVANTA_TOKEN", "tok-9f3e"}},
       true,
       1,
       "Error: \"https://env.example:70000 is not a valid server address: invalid port number\"\n",
       {"connect: https://env.example:70000 is not a valid server address: invalid port number"}},
      {{}, true, 0, "", {refused, "session not defined ..."}},
      // A server alone goes to the sign-in, which finds no terminal.
      {{{"QUORVANTA_SERVER", "http://127.0.0.1:1"}}, true, 0, "", {"session not defined ..."}},
      {{}, false, 0, "", {"session not defined ..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    korvel_test::TempDir data;
    if (c.saved) korvel_test::save_unusable_session(data.path());
    auto env = c.env;
    env["HOME"] = data.path().string();
    auto r = korvel_test::run_program(
        {.args = {"--data", data.path().string(), (data / "mnt").string()}, .env = env, .cwd = data.path()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const auto lines = korvel_test::log_lines(data.path());
    ASSERT_EQ(lines.size(), c.messages.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("message=\"" + c.messages[i] + "\""), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find("tok-9f3e"), std::string::npos) << "the token must never reach the log";
    }
  }
}

}  // namespace
