// One program per data directory: a second start stops at the lock, before
// the log is rotated or opened.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvel_gtk/log.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_test::Launch;
using korvel_test::LockHolder;
using korvel_test::read_file;
using korvel_test::run_program;
using korvel_test::write_file;

class InstanceLock : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(data);
    // A log due for rotation and an older generation beside it.
    big_log = std::string(korvel_gtk::log::rotate_above + 1, 'x');
    write_file(data / "korvel.log", big_log);
    write_file(data / "korvel.log.1", "previous generation\n");
  }
  Launch launch(std::vector<std::string> args) {
    return Launch{.args = std::move(args), .env = {{"HOME", (dir / "home").string()}}, .cwd = dir.path()};
  }

  korvel_test::TempDir dir;
  fs::path data = dir / "data";
  std::string big_log;
};

TEST_F(InstanceLock, SecondStartIsRefusedAndLeavesTheLogsAlone) {
  LockHolder first(data);
  ASSERT_TRUE(first.locked());

  // The directory is named as it was passed.
  auto r = run_program(launch({"--data", "./data"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: \"another instance is already running on ./data \u2014 quit it first\"\n");
  EXPECT_EQ(read_file(data / "korvel.log"), big_log);
  EXPECT_EQ(read_file(data / "korvel.log.1"), "previous generation\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 3);  // plus korvel.lock
}

TEST_F(InstanceLock, DefaultDataDirectoryIsNamedInTheRefusal) {
  const auto xdg = dir / "xdg";
  fs::create_directories(xdg / "quorvanta");
  LockHolder first(xdg / "quorvanta");
  ASSERT_TRUE(first.locked());
  auto l = launch({});
  l.env["XDG_DATA_HOME"] = xdg.string();
  auto r = run_program(l);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"another instance is already running on " + (xdg / "quorvanta").string() +
                       " \u2014 quit it first\"\n");
  EXPECT_FALSE(fs::exists(xdg / "quorvanta" / "korvel.log"));
}

TEST_F(InstanceLock, OtherDirectoriesRunAlongsideAndTheLockEndsWithItsHolder) {
  {
    LockHolder first(data);
    ASSERT_TRUE(first.locked());
    auto other = run_program(launch({"--data", "other"}));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(korvel_test::log_lines(dir / "other").size(), 1u);
  }
  // With the holder gone the lock is free: this start takes it and rotates.
  auto r = run_program(launch({"--data", "data"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(data / "korvel.log.1"), big_log);
  EXPECT_EQ(korvel_test::log_lines(data).size(), 1u);
}

}  // namespace
