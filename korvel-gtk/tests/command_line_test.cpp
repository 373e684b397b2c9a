// The command line and the data directory, checked by running the program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel_gtk/app/args.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_test::Launch;
using korvel_test::run_program;

bool empty_dir(const fs::path& p) { return fs::is_empty(p); }

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
// plain folder compares equal to 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class CommandLine : public ::testing::Test {
 protected:
  // HOME and XDG_DATA_HOME point at subfolders that do not exist yet, so any folder the program
  // creates through them shows up inside dir.
  Launch launch(std::vector<std::string> args) {
    return Launch{.args = std::move(args),
                  .env = {{"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", (dir / "xdg").string()}},
                  .cwd = dir.path()};
  }
  korvel_test::TempDir dir;
};

TEST_F(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = run_program(launch({flag, "--data", "d"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Quorvanta drive client\n")) << r.out;
    EXPECT_NE(r.out.find("Usage: korvel [OPTIONS] [MOUNT]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--data DATA"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\n" + std::string(korvel_gtk::app::environment_help) + "\n")) << r.out;
    // An empty dir shows that help created no data folder, lock, log or mount point.
    EXPECT_TRUE(empty_dir(dir.path()));
  }
}

TEST_F(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwoAndTouchNothing) {
  // Each case either names an unknown option, gives a second mount, leaves --data without a value,
  // repeats --data, or passes an extra argument.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},           {"mnt", "extra"}, {"--data"}, {"--data", "d", "--data", "e"},
      {"-d", "d"},           {"--version"},    {"--data=d", "mnt", "more"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run_program(launch(args));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("\nUsage: korvel [OPTIONS] [MOUNT]\n"), std::string::npos) << r.err;
    EXPECT_TRUE(empty_dir(dir.path()));
  }
}

// Only the file name of argv0 appears in the usage line: "/opt/quorvanta/bin/qv-drive" gives
// "qv-drive".
TEST_F(CommandLine, UsageNamesTheFileTheProgramWasStartedAs) {
  auto l = launch({"--help"});
  l.argv0 = "/opt/quorvanta/bin/qv-drive";
  auto help = run_program(l);
  EXPECT_NE(help.out.find("Usage: qv-drive [OPTIONS] [MOUNT]\n"), std::string::npos) << help.out;
  l.args = {"--nope"};
  auto bad = run_program(l);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Usage: qv-drive [OPTIONS] [MOUNT]\n"), std::string::npos) << bad.err;
}

TEST_F(CommandLine, MountAndDataAreTakenAsPassed) {
  struct Case {
    std::vector<std::string> args;
    fs::path data;   // relative to the working directory
    fs::path mount;  // where the connect makes the mount point
  };
  // Without a mount argument the mount defaults to Quorvanta under HOME, which launch sets to
  // dir/home.
  const std::vector<Case> cases = {
      {{"mnt", "--data", "one"}, "one", dir / "mnt"},
      {{"--data=two", (dir / "drive").string()}, "two", dir / "drive"},
      {{"--data", "deep/er/three"}, "deep/er/three", dir / "home" / "Quorvanta"},
      // Paths need not be UTF-8.
      {{"m\xff", "--data", "f\xfe"}, "f\xfe", dir / "m\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The saved session is read from the data folder; its connect makes the
    // mount point before it fails.
    korvel_test::save_unusable_session(dir / c.data);
    auto r = run_program(launch(c.args));
    ASSERT_EQ(r.status, 0) << r.err;
    // The mount folder exists only because the connect made it, which shows the given path was
    // used.
    EXPECT_TRUE(fs::is_directory(c.mount));
    auto lines = korvel_test::log_lines(dir / c.data);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("message=\"connect: https://saved.example:70000 is not a valid server address: invalid "
                            "port number\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("message=\"session not defined ...\""), std::string::npos) << lines[1];
    // With --data given, XDG_DATA_HOME is never used, so its folder is never created.
    EXPECT_FALSE(fs::exists(dir / "xdg"));
  }
}

TEST(DataDirectory, FollowsTheEnvironment) {
  // Each case runs in a fresh working directory `w`; HOME and XDG_DATA_HOME
  // point into it where set, so every path below is relative to it.
  struct Case {
    const char* name;
    std::optional<std::string> xdg;   // relative to w, "" for empty
    std::optional<std::string> home;  // relative to w, "" for empty
    fs::path data;
    std::string mount;  // relative to w unless it is the bare "Quorvanta"
  };
  // Following the table, "home empty" sets HOME to "", so data resolves relative to w as
  // .local/share/quorvanta and the mount is the bare Quorvanta in w.
  const std::vector<Case> cases = {
      {"xdg set", "xdg", "home", "xdg/quorvanta", "home/Quorvanta"},
      {"xdg empty", "", "home", "quorvanta", "home/Quorvanta"},
      {"home only", std::nullopt, "home", "home/.local/share/quorvanta", "home/Quorvanta"},
      {"home empty", std::nullopt, "", ".local/share/quorvanta", "Quorvanta"},
      {"neither", std::nullopt, std::nullopt, "quorvanta", "Quorvanta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::TempDir w;
    // An empty value stays empty instead of becoming w itself, so the program sees a variable that
    // is set but empty.
    auto in_w = [&](const std::string& rel) { return rel.empty() ? std::string() : (w.path() / rel).string(); };
    Launch l{.cwd = w.path()};
    if (c.xdg) l.env["XDG_DATA_HOME"] = in_w(*c.xdg);
    if (c.home) l.env["HOME"] = in_w(*c.home);
    // Only a run that finds this data folder finds the session, whose
    // connect makes the mount point.
    korvel_test::save_unusable_session(w.path() / c.data);
    auto r = run_program(l);
    ASSERT_EQ(r.status, 0) << r.err;
    // The lock file appears only in the data folder that the run actually chose.
    ASSERT_TRUE(fs::exists(w.path() / c.data / "korvel.lock"));
    EXPECT_EQ(korvel_test::log_lines(w.path() / c.data).size(), 2u);
    EXPECT_TRUE(fs::is_directory(w.path() / c.mount));
  }
}

// A new folder is made with mode 0700 along with its missing parents; an existing folder, here
// given with a trailing slash, keeps its 0755.
TEST_F(CommandLine, NewDataDirectoryIsPrivateAndAnExistingOneKeepsItsMode) {
  auto fresh = run_program(launch({"--data", "a/b/data"}));
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(mode_of(dir / "a/b/data"), 0700u);
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));

  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  auto kept = run_program(launch({"--data", "shared/"}));
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
}

TEST_F(CommandLine, StartUpFailuresEndWithStatusOneAndTheError) {
  korvel_test::write_file(dir / "plain", "x");
  auto file = run_program(launch({"--data", "plain"}));
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.out, "");
  // The error names the path as it was passed, relative to the working directory, and gives the OS
  // error number.
  EXPECT_EQ(file.err, "Error: \"plain: Not a directory (os error 20)\"\n");

  auto below = run_program(launch({"--data", "plain/sub"}));
  EXPECT_EQ(below.status, 1);
  EXPECT_EQ(below.err, "Error: \"plain/sub: Not a directory (os error 20)\"\n");

  fs::create_directories(dir / "lockdir/korvel.lock");
  auto lock = run_program(launch({"--data", "lockdir"}));
  EXPECT_EQ(lock.status, 1);
  EXPECT_EQ(lock.err, "Error: \"korvel.lock: Is a directory (os error 21)\"\n");

  fs::create_directories(dir / "logdir/korvel.log");
  auto log = run_program(launch({"--data", "logdir"}));
  EXPECT_EQ(log.status, 1);
  EXPECT_EQ(log.out, "");
  EXPECT_EQ(log.err, "Error: \"logdir/korvel.log: Is a directory (os error 21)\"\n");
  // The lock is taken before the log fails to open, so korvel.lock is left behind even though the
  // run ends with status 1.
  EXPECT_TRUE(fs::exists(dir / "logdir/korvel.lock"));
}

}  // namespace
