// The pin sweep's walk against the test server with real downloads: what it
// lists, what it judges stale and fetches, what it skips and the count line
// it writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "support/server_engine.hpp"

namespace {

using namespace korvel_test;
namespace fs = std::filesystem;
namespace op = korvel_core::model::op;
using korvel_core::log::Capture;
using korvel_core::log::Level;

class SweepTest : public ServerEngineFixture {
 protected:
  void pin(const char* p) { engine->state()->ledger.pin_set(RelPath(p)); }
  void sweep() { ASSERT_TRUE(run(engine::Engine::sweep_pins(engine))); }
  // Debug and info lines of the sweep, in order.
  static std::vector<std::string> lines(const Capture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.target == "korvel_core::engine::cache" && r.message.starts_with("pin ")) out.push_back(r.message);
    return out;
  }
  std::size_t listings() {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.path == "/api/files/ls";
    return n;
  }
};

TEST_F(SweepTest, WalksEveryFolderAndFetchesOnlyWhatIsStale) {
  spin_served_real();
  put("d/current", "1234");
  put("d/edited", "server version");
  put("d/sub/stale", "abc");
  put("d/sub/deeper/new", "x");
  put("elsewhere", "not pinned");
  // A cache copy matching the server's file, as the ledger knows it.
  cache("d/current", "1234");
  auto t = fs::last_write_time(dir / "server/d/current");
  fs::last_write_time(dir / "cache/d/current", t);
  // Unsent local content is never downloaded over.
  engine->record(op::Write{RelPath("d/edited")});
  pin("d");
  Capture log;
  sweep();
  auto got = lines(log);
  std::sort(got.begin(), got.end() - 1);
  EXPECT_EQ(got, (std::vector<std::string>{"pin d: 2 of 4 fetched"}));
  EXPECT_EQ(read_file(dir / "cache/d/sub/stale"), "abc");
  EXPECT_EQ(read_file(dir / "cache/d/sub/deeper/new"), "x");
  EXPECT_FALSE(fs::exists(dir / "cache/elsewhere"));
  EXPECT_EQ(listings(), 3u);
  // The listing taught the ledger the files no copy contradicts.
  auto s = engine->state();
  EXPECT_TRUE(s->ledger.observations.contains(RelPath("d/current")));
  EXPECT_TRUE(s->ledger.observations.contains(RelPath("d/sub/stale")));
  EXPECT_FALSE(s->ledger.observations.contains(RelPath("d/edited")));
}

TEST_F(SweepTest, APinnedFileIsHydratedAloneWithoutACountLine) {
  spin_served_real();
  put("f.txt", "file");
  pin("f.txt");
  pin("gone");
  Capture log;
  sweep();
  EXPECT_EQ(lines(log), (std::vector<std::string>{"pin gone: entity not found"}));
  EXPECT_EQ(read_file(dir / "cache/f.txt"), "file");
}

TEST_F(SweepTest, AFolderThatCannotBeListedIsSkippedAndItsSiblingsSwept) {
  spin_served_real();
  put("d/locked/x", "x");
  put("d/open/y", "y");
  put("empty/.keep", "");
  fs::remove(dir / "server/empty/.keep");
  ::chmod((dir / "server/d/locked").c_str(), 0);
  pin("d");
  pin("empty");
  Capture log;
  sweep();
  ::chmod((dir / "server/d/locked").c_str(), 0755);
  auto got = lines(log);
  ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
  EXPECT_TRUE(got[0].starts_with("pin d/locked: ")) << got[0];
  EXPECT_EQ(got[1], "pin d: 1 of 1 fetched");
  EXPECT_EQ(got[2], "pin empty: 0 of 0 fetched");
  EXPECT_EQ(read_file(dir / "cache/d/open/y"), "y");
}

TEST_F(SweepTest, NoPinsNoWork) {
  spin_served_real();
  Capture log;
  sweep();
  EXPECT_TRUE(lines(log).empty());
  EXPECT_EQ(listings(), 0u);
}

}  // namespace
