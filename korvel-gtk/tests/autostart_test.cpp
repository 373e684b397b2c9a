// The autostart entry: its folder, its content, and above all its Exec line,
// which must start this program with exactly its mount and data folders
// whatever characters their paths hold. The round trip goes through GIO, the
// desktop-entry reader desktops use.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "korvel_core/log.hpp"
#include "korvel_gtk/gui/autostart.hpp"
#include "support/eventually.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace autostart = korvel_gtk::gui::autostart;
using korvel_test::read_file;

// Sets or unsets a variable for one scope.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AutostartFolder, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* config;
    const char* home;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", fs::path("/cfg/autostart")},
      {nullptr, "/home/u", fs::path("/home/u/.config/autostart")},
      {"", "/home/u", fs::path("/home/u/.config/autostart")},
      {"relative/cfg", "/home/u", fs::path("/home/u/.config/autostart")},
      {"/cfg", nullptr, fs::path("/cfg/autostart")},
      // Neither: nothing to write, rather than a folder below the working one.
      {nullptr, nullptr, std::nullopt},
      {"relative", "", std::nullopt},
      {nullptr, "relative/home", std::nullopt},
  };
  for (const auto& c : cases) {
    Env config("XDG_CONFIG_HOME", c.config);
    Env home("HOME", c.home);
    EXPECT_EQ(autostart::folder(), c.folder) << (c.config ? c.config : "-") << " " << (c.home ? c.home : "-");
  }
}

TEST(AutostartEntry, QuotesAndEscapesByTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* argument;  // as quoted in the command
    const char* written;   // as the quoted argument is written in the file
  };
  const Case cases[] = {
      {"/home/a b/Quorvanta", R"("/home/a b/Quorvanta")", R"("/home/a b/Quorvanta")"},
      {R"(/x"y)", R"("/x\"y")", R"("/x\\"y")"},
      {"/x`id`", R"("/x\`id\`")", R"("/x\\`id\\`")"},
      {"/x$HOME", R"("/x\$HOME")", R"("/x\\$HOME")"},
      {R"(/x\y)", R"("/x\\y")", R"("/x\\\\y")"},
      {"/100%", R"("/100%")", R"("/100%%")"},
      {"/%u", R"("/%u")", R"("/%%u")"},
      {"/x'y", R"("/x'y")", R"("/x'y")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostart::quote_argument(c.path), c.argument) << c.path;
    EXPECT_EQ(autostart::escape_exec(autostart::quote_argument(c.path)), c.written) << c.path;
  }
}

TEST(AutostartEntry, CarriesTheDataFolderOnlyWhenItWasGiven) {
  const autostart::Launch plain{"/usr/bin/korvel", "/home/u/Quorvanta", std::nullopt};
  EXPECT_EQ(autostart::entry(plain),
            "[Desktop Entry]\nType=Application\nName=Quorvanta\nExec=\"/usr/bin/korvel\" \"/home/u/Quorvanta\"\n");
  const autostart::Launch data{"/usr/bin/korvel", "/home/u/Quorvanta", fs::path("/srv/q data")};
  EXPECT_EQ(autostart::entry(data), "[Desktop Entry]\nType=Application\nName=Quorvanta\nExec=\"/usr/bin/korvel\" "
                                    "--data \"/srv/q data\" \"/home/u/Quorvanta\"\n");
  // Relative folders are taken from where the program was started, not from
  // wherever the desktop starts the entry.
  const autostart::Launch relative{"/usr/bin/korvel", "mnt", fs::path("data")};
  const std::string cwd = fs::current_path().string();
  EXPECT_NE(autostart::entry(relative).find("--data \"" + cwd + "/data\" \"" + cwd + "/mnt\"\n"), std::string::npos);
}

// Starts the entry as a desktop does and returns the arguments the program
// received (one a line, written by the stand-in program).
std::vector<std::string> start_entry(const fs::path& file, const fs::path& record) {
  GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(file.c_str());
  EXPECT_TRUE(app) << read_file(file);
  if (!app) return {};
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(app);
  std::vector<std::string> args;
  if (!korvel_test::eventually([&] { return fs::exists(record.string() + ".done"); }, std::chrono::seconds(10)))
    return args;
  std::istringstream in(read_file(record));
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

TEST(AutostartEntry, ADesktopStartsTheProgramWithExactlyItsFolders) {
  korvel_test::TempDir dir;
  // Strange names for every part: the program's own folder too.
  const std::vector<std::string> names = {"plain", "a b", "q\"uote", "back`tick`", "$HOME", "back\\slash",
                                          "50% %u %f", "it's"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path place = dir.path() / name;
    fs::create_directories(place);
    // GIO looks the program up before it reads %% as %, so a program in a
    // folder with % in its name is never found, however it is written; the
    // program stays in a plain folder for that case.
    const bool percent = name.find('%') != std::string::npos;
    const fs::path program = percent ? dir.path() / "plain" / "korvel" : place / ("korvel " + name);
    const fs::path record = program.string() + ".args";
    // The stand-in records its arguments, separated by NUL bytes.
    korvel_test::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.args\"\ntouch \"$0.args.done\"\n");
    ::chmod(program.c_str(), 0755);
    const fs::path mount = place / ("mount " + name);
    const fs::path data = place / ("data " + name);
    const fs::path file = place / "quorvanta.desktop";
    ASSERT_TRUE(autostart::enable(file, {program, mount, data}));
    EXPECT_EQ(start_entry(file, record), (std::vector<std::string>{"--data", data.string(), mount.string()}))
        << read_file(file);
  }
}

TEST(AutostartFile, IsWrittenIntoANewFolderAndRemovedAgain) {
  korvel_test::TempDir dir;
  const fs::path file = autostart::entry_path(dir.path() / "config" / "autostart");
  EXPECT_FALSE(autostart::enabled(file));
  EXPECT_TRUE(autostart::enable(file, {"/usr/bin/korvel", "/m", std::nullopt}));
  EXPECT_TRUE(autostart::enabled(file));
  EXPECT_FALSE(autostart::disable(file));
  EXPECT_FALSE(fs::exists(file));
  // Removing what is not there is no failure.
  korvel_core::log::Capture capture;
  EXPECT_FALSE(autostart::disable(file));
  EXPECT_TRUE(capture.records().empty());
}

TEST(AutostartFile, FailuresAreLoggedAndTheRealStateReported) {
  korvel_test::TempDir dir;
  {
    korvel_core::log::Capture capture;
    korvel_test::write_file(dir.path() / "blocked", "a file where the folder goes");
    EXPECT_FALSE(autostart::enable(autostart::entry_path(dir.path() / "blocked"), {"/k", "/m", std::nullopt}));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, korvel_core::log::Level::Warn);
    EXPECT_EQ(capture.records()[0].message.find("autostart: cannot create"), 0u);
  }
  {
    // The entry's name taken by a folder: it can be neither written nor removed.
    const fs::path file = autostart::entry_path(dir.path() / "taken");
    fs::create_directories(file / "inside");
    korvel_core::log::Capture capture;
    EXPECT_TRUE(autostart::enable(file, {"/k", "/m", std::nullopt}));
    EXPECT_TRUE(autostart::disable(file));
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].message.find("autostart: cannot write"), 0u);
    EXPECT_EQ(capture.records()[1].message.find("autostart: cannot remove"), 0u);
  }
}

TEST(AutostartFile, AWriteThatFailsPartWayLeavesTheEarlierEntryWhole) {
  korvel_test::TempDir dir;
  const fs::path file = autostart::entry_path(dir.path());
  ASSERT_TRUE(autostart::enable(file, {"/usr/bin/korvel", "/m", std::nullopt}));
  const std::string before = read_file(file);
  // A file size limit stands in for a disk that fills during the write.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  korvel_core::log::Capture capture;
  const bool on = autostart::enable(file, {"/usr/bin/korvel", "/a/much/longer/mount/path", std::nullopt});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(on);
  EXPECT_EQ(read_file(file), before);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message.find("autostart: cannot write"), 0u);
  // The only entry a desktop session would read is the earlier one.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".desktop") entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector<fs::path>{file});
}

TEST(AutostartFile, ADanglingLinkIsNotAnEntry) {
  korvel_test::TempDir dir;
  const fs::path file = autostart::entry_path(dir.path());
  fs::create_symlink(dir.path() / "nowhere", file);
  EXPECT_FALSE(autostart::enabled(file));
}

}  // namespace
