// Browsing: which application GIO offers as the file manager, and what it is
// started with. Each case sets up its own applications folder before GIO
// first reads one (GIO keeps what it read for the process), so each needs a
// process of its own, as ctest runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "korvel_gtk/gui/file_manager.hpp"
#include "support/eventually.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace file_manager = korvel_gtk::gui::file_manager;
using korvel_test::read_file;

struct App {
  const char* id;          // file name without ".desktop"
  const char* categories;  // null: no Categories key
};

struct Case {
  const char* name;
  std::vector<App> apps;
  const char* preferred;  // the default for folders, or null
  const char* found;      // the id offered, or null for none
};

// Names the case in test names and messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FileManager : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fs::create_directories(applications);
    fs::create_directories(config);
    fs::create_directories(dir.path() / "system");
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir.path() / "system").c_str(), 1);
    // The index desktops build of which application opens which type (GIO
    // lists an application for a type only from it), in listing order.
    std::string index = "[MIME Cache]\ninode/directory=";
    for (const auto& app : GetParam().apps) {
      add(app);
      index += std::string(app.id) + ".desktop;";
    }
    korvel_test::write_file(applications / "mimeinfo.cache", index + "\n");
    if (const char* preferred = GetParam().preferred)
      korvel_test::write_file(config / "mimeapps.list", std::string("[Default Applications]\ninode/directory=") +
                                                            preferred + ".desktop\n");
  }

  // A desktop entry for folders whose program records its arguments and
  // environment next to itself.
  void add(const App& app) {
    const fs::path program = dir.path() / app.id;
    korvel_test::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.args\"\nenv > \"$0.env\"\n"
                                     "touch \"$0.done\"\n");
    ::chmod(program.c_str(), 0755);
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(app.id) + "\nExec=" +
                        program.string() + " %U\nMimeType=inode/directory;\n";
    if (app.categories) entry += std::string("Categories=") + app.categories + "\n";
    korvel_test::write_file(applications / (std::string(app.id) + ".desktop"), entry);
  }

  korvel_test::TempDir dir;
  fs::path applications = dir.path() / "data" / "applications";
  fs::path config = dir.path() / "config";
};

TEST_P(FileManager, IsTheDefaultOrTheFirstListedThatIsOne) {
  auto app = file_manager::find();
  if (!GetParam().found) {
    EXPECT_FALSE(app) << g_app_info_get_id(app.get());
    EXPECT_FALSE(file_manager::open_folder(dir.path()));
    return;
  }
  ASSERT_TRUE(app);
  EXPECT_EQ(std::string(g_app_info_get_id(app.get())), std::string(GetParam().found) + ".desktop");
}

const Case cases[] = {
    {"DefaultIsOne", {{"fm", "System;FileManager;"}}, "fm", "fm"},
    {"DefaultAmongOthers", {{"other", "FileManager;"}, {"fm", "Utility;FileManager;"}}, "fm", "fm"},
    {"DefaultIsAViewer", {{"viewer", "Graphics;Viewer;"}, {"fm", "Utility;FileManager"}}, "viewer", "fm"},
    {"NoDefault", {{"fm", "FileManager;"}}, nullptr, "fm"},
    {"FirstListed", {{"viewer", "Viewer;"}, {"first", "FileManager;"}, {"second", "FileManager;"}}, nullptr, "first"},
    {"OnlyExtras", {{"extras", "FileManagerExtras;"}}, "extras", nullptr},
    {"NoCategories", {{"bare", nullptr}}, "bare", nullptr},
    {"NoneAtAll", {}, nullptr, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Cases, FileManager, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

class Browse : public FileManager {};

TEST_P(Browse, OpensTheMountWithoutTheSessionToken) {
  // Put back into the environment, as a careless library might.
  ::setenv("QUORVANTA_TOKEN", "secret-token", 1);
  const fs::path mount = dir.path() / "the mount";
  fs::create_directories(mount);
  ASSERT_TRUE(file_manager::open_folder(mount));
  const fs::path program = dir.path() / "fm";
  ASSERT_TRUE(korvel_test::eventually([&] { return fs::exists(program.string() + ".done"); }));
  std::vector<std::string> args;
  std::istringstream in(read_file(program.string() + ".args"));
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  EXPECT_EQ(args, std::vector<std::string>{mount.string()});
  const std::string env = read_file(program.string() + ".env");
  EXPECT_EQ(env.find("secret-token"), std::string::npos) << env;
  EXPECT_NE(env.find("XDG_CONFIG_HOME="), std::string::npos) << env;
  ::unsetenv("QUORVANTA_TOKEN");
}

INSTANTIATE_TEST_SUITE_P(Cases, Browse, ::testing::Values(cases[0]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
