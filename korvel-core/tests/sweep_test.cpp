// The pin sweep's walk against the test server with real downloads: what it
// lists, what it judges stale and fetches, what it skips and the count line
// it writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "engine/gates/gates.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "support/eventually.hpp"
#include "support/pause.hpp"
#include "support/server_engine.hpp"

namespace {

using namespace korvel_test;
namespace fs = std::filesystem;
namespace op = korvel_core::model::op;
using korvel_core::log::Capture;
using korvel_core::log::Level;

class SweepTest : public ServerEngineFixture {
 protected:
  // Server threads held at the pause leave it before the server stops.
  ~SweepTest() override { held.open(); }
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
  std::shared_ptr<engine::download::Reader> reader_of(const char* p) {
    auto& readers = engine->transfers().readers;
    std::lock_guard g(readers.mutex);
    auto it = readers.map.find(RelPath(p));
    return it == readers.map.end() ? nullptr : it->second;
  }
  std::vector<fs::path> part_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "cache"))
      if (e.path().extension() == ".part") out.push_back(e.path());
    return out;
  }

  Pause held;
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
  cache("d/edited", "local edit");
  pin("d");
  Capture log;
  sweep();
  auto got = lines(log);
  std::sort(got.begin(), got.end() - 1);
  EXPECT_EQ(got, (std::vector<std::string>{"pin d: 2 of 4 fetched"}));
  EXPECT_EQ(read_file(dir / "cache/d/sub/stale"), "abc");
  EXPECT_EQ(read_file(dir / "cache/d/sub/deeper/new"), "x");
  EXPECT_EQ(read_file(dir / "cache/d/edited"), "local edit");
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

// Unpinning stops the sweep's own downloads under the folder, and never one
// an application asked for: one it started before the sweep came to the
// same file, or one it joined while the sweep was fetching. A file whose
// sweep download was just stopped is fetched afresh when an application
// opens it.
TEST_F(SweepTest, UnpinStopsOnlyTheSweepsOwnDownloads) {
  spin_served_real();
  engine::cache::Cache cache(engine);
  const std::string body(256 * 1024, 'b');
  for (const char* p : {"d/app", "d/joined", "d/a", "d/b"}) put(p, std::string(p) + body);
  // Every download waits after its first KiB until the test lets it go;
  // the fresh download at the end meets no fault.
  for (int i = 0; i < 4; ++i)
    server->inject("GET", "/api/files/cat", Fault{.pause_after = 1024, .resume = held.hook()});

  // An application opens d/app before the sweep starts.
  ASSERT_TRUE(run(cache.prefetch(RelPath("d/app"))));
  ASSERT_TRUE(held.wait_reached(1));
  auto app = reader_of("d/app");
  ASSERT_TRUE(app);
  const auto holders = app.use_count();
  Capture log;
  cache.pin(RelPath("d"));
  // The sweep starts the other three and joins d/app: it holds the reader too.
  ASSERT_TRUE(held.wait_reached(4));
  ASSERT_TRUE(eventually([&] { return app.use_count() > holders; }));
  // An application opens d/joined while the sweep fetches it.
  ASSERT_TRUE(run(cache.prefetch(RelPath("d/joined"))));
  auto joined = reader_of("d/joined");
  ASSERT_TRUE(joined);
  auto a = reader_of("d/a"), b = reader_of("d/b");
  ASSERT_TRUE(a && b);

  cache.unpin(RelPath("d"));
  EXPECT_FALSE(app->cancel.load());
  EXPECT_FALSE(joined->cancel.load());
  EXPECT_TRUE(a->cancel.load());
  EXPECT_TRUE(b->cancel.load());
  // Opened after the unpin: a download of its own, not the stopped one.
  ASSERT_TRUE(run(cache.prefetch(RelPath("d/a"))));
  auto fresh = reader_of("d/a");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), a.get());
  held.open();

  for (const auto& [name, reader] : {std::pair{"d/app", app}, std::pair{"d/joined", joined}, std::pair{"d/a", fresh}}) {
    auto done = run(reader->done());
    ASSERT_TRUE(done) << name << ": " << done.error().to_string();
    auto bytes = run(reader->read(0, 4096));
    ASSERT_TRUE(bytes) << name << ": " << bytes.error().to_string();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), (std::string(name) + body).substr(0, 4096)) << name;
    EXPECT_EQ(read_file(dir / "cache" / name), std::string(name) + body) << name;
  }
  EXPECT_FALSE(run(a->done()));
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Info, "pin d: 2 of 4 fetched"); }));
  EXPECT_TRUE(log.contains(Level::Warn, "hydrate d/a: cancelled"));
  EXPECT_TRUE(log.contains(Level::Warn, "hydrate d/b: cancelled"));
  EXPECT_FALSE(fs::exists(dir / "cache/d/b"));
  EXPECT_TRUE(eventually([&] { return part_files().empty(); }));
}

TEST_F(SweepTest, NoPinsNoWork) {
  spin_served_real();
  Capture log;
  sweep();
  EXPECT_TRUE(lines(log).empty());
  EXPECT_EQ(listings(), 0u);
}

}  // namespace
