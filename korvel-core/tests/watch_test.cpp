// The remote change watch against the test server's change stream: batches
// within their window, resuming after the last event, reconnecting with the
// back-off, a stream cut in the middle of an event, refused notices.

#include "korvel_core/engine/watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/eventually.hpp"
#include "support/quorvanta_server.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace korvel_test;
using namespace std::chrono_literals;
namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
using korvel_core::path::RelPath;
using Clock = std::chrono::steady_clock;

// Records each delivered batch with its arrival time. One mutex serves both the callback and the
// test's readers.
struct Batches {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, engine::RemoteChanges>> got;

  // The callback captures this, so Batches must outlive the watch. The fixture declares batches
  // before watch, which destroys watch first.
  engine::ChangeCallback callback() {
    return [this](engine::RemoteChanges changes) {
      std::lock_guard g(mutex);
      got.emplace_back(Clock::now(), std::move(changes));
    };
  }
  std::size_t size() {
    std::lock_guard g(mutex);
    return got.size();
  }
  // Some batch affects the path.
  bool any_affects(const char* path) {
    std::lock_guard g(mutex);
    for (auto& [at, b] : got)
      if (b.affects(RelPath(path))) return true;
    return false;
  }
  // The union of the paths in every batch received.
  std::set<RelPath> all_paths() {
    std::lock_guard g(mutex);
    std::set<RelPath> out;
    for (auto& [at, b] : got) out.insert(b.paths.begin(), b.paths.end());
    return out;
  }
};

class WatchTest : public ::testing::Test {
 protected:
  // The test server sends keep-alives every 500 ms. The remote is built against its URL.
  WatchTest() {
    std::filesystem::create_directories(dir / "server");
    QuorvantaServer::Options options;
    options.root = dir / "server";
    options.keep_alive = 500ms;
    server = std::make_unique<QuorvantaServer>(options);
    remote = std::make_shared<const korvel_core::remote::Remote>(
        *korvel_core::remote::RemoteBuilder(server->url(), "test-token", false).build());
  }
  // Teardown runs watch, then remote, then server, so the watch stops before what it uses goes
  // away.
  ~WatchTest() override {
    watch.reset();
    remote.reset();
    server.reset();
  }

  // Waits until no stream is open, so a previous watch is fully gone. Then it requires a new watch
  // request and exactly one open stream, so later emits reach a live stream.
  void start(engine::Pacing pacing) {
    ASSERT_TRUE(eventually([&] { return server->open_streams() == 0; }));
    auto before = watch_requests().size();
    watch.emplace(rt.handle(), remote, batches.callback(), pacing);
    ASSERT_TRUE(eventually([&] { return watch_requests().size() > before && server->open_streams() == 1; }));
  }
  std::vector<RecordedRequest> watch_requests() {
    std::vector<RecordedRequest> out;
    for (auto& r : server->requests())
      if (r.path == "/api/files/watch") out.push_back(r);
    return out;
  }

  TempDir dir;
  // Two worker threads and one blocking thread.
  async::runtime::Runtime rt{{.workers = 2, .blocking = 1}};
  std::unique_ptr<QuorvantaServer> server;
  std::shared_ptr<const korvel_core::remote::Remote> remote;
  Batches batches;
  std::optional<engine::Watch> watch;
};

TEST_F(WatchTest, ServerChangesArriveInOneBatchAfterTheWindow) {
  start({.window = 300ms});
  // Taken before the first emit, so the gap to the first batch bounds the window from below.
  auto first = Clock::now();
  server->emit_change("save", "/d/a");
  server->emit_change("mv", "/d/b", "/e/c");
  // Another client's edit made directly in the server's folder.
  std::filesystem::create_directories(dir / "server/f");
  write_file(dir / "server/f/g", "x");
  ASSERT_TRUE(eventually([&] { return batches.any_affects("f/g"); }));
  EXPECT_TRUE(batches.any_affects("d/a"));
  // The move's target e/c is expected to affect paths below it, and d is expected to count as
  // affected by its children's changes.
  EXPECT_TRUE(batches.any_affects("e/c/inner"));
  EXPECT_TRUE(batches.any_affects("d"));
  EXPECT_FALSE(batches.any_affects("x"));
  std::lock_guard g(batches.mutex);
  // The first two came together, not before the window had passed.
  auto& [at, batch] = batches.got.front();
  EXPECT_GE(at - first, 300ms);
  EXPECT_TRUE(batch.paths.contains(RelPath("d/a")));
  EXPECT_TRUE(batch.paths.contains(RelPath("d/b")));
}

TEST_F(WatchTest, RefusedNoticesChangeNothing) {
  start({.window = 50ms});
  // Refused notices: a path with "..", a path with NUL, a move whose target holds "..", and a kind
  // other than fs.
  server->emit_raw("id: r1\ndata: {\"kind\":\"fs\",\"op\":\"save\",\"path\":\"/../etc/passwd\"}\n\n");
  server->emit_raw("id: r2\ndata: {\"kind\":\"fs\",\"op\":\"save\",\"path\":\"/a\\u0000b\"}\n\n");
  server->emit_raw("id: r3\ndata: {\"kind\":\"fs\",\"op\":\"mv\",\"path\":\"/ok\",\"target\":\"/x/../y\"}\n\n");
  server->emit_raw("id: r4\ndata: {\"kind\":\"other\",\"op\":\"save\",\"path\":\"/k\"}\n\n");
  server->emit_change("save", "/last");
  ASSERT_TRUE(eventually([&] { return batches.any_affects("last"); }));
  // Only last shows. r3 is refused as a whole, so its valid source /ok does not appear either.
  EXPECT_EQ(batches.all_paths(), (std::set<RelPath>{RelPath("last")}));
}

TEST_F(WatchTest, ReconnectsAfterTheBackoffResumingAfterTheLastEvent) {
  start({.first_backoff = 400ms, .window = 50ms});
  ASSERT_EQ(watch_requests().size(), 1u);
  // The first connection has no event to resume from.
  EXPECT_FALSE(watch_requests()[0].header("Last-Event-ID"));
  auto id = server->emit_change("save", "/one");
  ASSERT_TRUE(eventually([&] { return batches.any_affects("one"); }));
  // An event cut off in the middle: its id must not count.
  server->emit_raw("id: half\ndata: {\"kind\":\"fs\",\"op\":\"save\",\"path\":\"/half\"}");
  // Gives the partial event time to reach the client before the cut.
  std::this_thread::sleep_for(200ms);
  auto cut = Clock::now();
  server->cut_streams();
  ASSERT_TRUE(eventually([&] { return watch_requests().size() == 2 && server->open_streams() == 1; }));
  // The reconnect must wait at least first_backoff, 400 ms.
  EXPECT_GE(Clock::now() - cut, 400ms);
  // The resume id is /one's, not "half", because an unfinished event's id does not count.
  EXPECT_EQ(watch_requests()[1].header("Last-Event-ID"), id);
  EXPECT_FALSE(batches.any_affects("half"));
  // The events missed meanwhile arrive on the new stream.
  server->emit_change("save", "/two");
  ASSERT_TRUE(eventually([&] { return batches.any_affects("two"); }));

  // A change still in its window when the stream breaks is handed over at
  // once, not after the window.
  watch.reset();
  {
    std::lock_guard g(batches.mutex);
    batches.got.clear();
  }
  // With a 60 s window only the stream break can hand the change over within the 20 s bound.
  start({.first_backoff = 400ms, .window = 60s});
  server->emit_change("save", "/three");
  std::this_thread::sleep_for(200ms);
  server->cut_streams();
  EXPECT_TRUE(eventually([&] { return batches.any_affects("three"); }, 20s));
}

TEST_F(WatchTest, TheWaitsBetweenFailedAttemptsGrowToTheCeiling) {
  // A backend without a change stream fails every attempt at once.
  auto sftp = std::make_shared<const korvel_core::remote::Remote>(
      *korvel_core::remote::RemoteBuilder("sftp://nobody@127.0.0.1:1/x", "", false).build());
  struct Times {
    std::mutex mutex;
    std::vector<Clock::time_point> at;
  };
  auto times = std::make_shared<Times>();
  korvel_core::log::Capture restore;
  korvel_core::log::set_filter([](auto, auto) { return true; });
  korvel_core::log::set_sink([times](const korvel_core::log::Record& r) {
    // Each failed attempt logs a line with this prefix, and its time marks that attempt.
    if (r.message.starts_with("watch unavailable: ")) {
      std::lock_guard g(times->mutex);
      times->at.push_back(Clock::now());
    }
  });
  {
    // Scoped so that the watch stops before the gaps are checked.
    engine::Watch w(rt.handle(), sftp, batches.callback(), {.first_backoff = 50ms, .max_backoff = 200ms});
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(times->mutex);
      return times->at.size() >= 6;
    }));
  }
  std::lock_guard g(times->mutex);
  // Waits double from 50 ms up to the 200 ms ceiling: 50, 100, 200, 200, 200.
  const std::chrono::milliseconds least[] = {50ms, 100ms, 200ms, 200ms, 200ms};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(times->at[i + 1] - times->at[i], least[i]) << i;
  // A backend that never connects delivers no batches.
  EXPECT_EQ(batches.size(), 0u);
}

TEST(WatchIds, IdsThatCouldForgeHeadersAreRefused) {
  // An empty id is accepted. Ids containing CR, LF or NUL are refused, since an id is sent back in
  // the Last-Event-ID header.
  EXPECT_TRUE(engine::usable_event_id("abc-12"));
  EXPECT_TRUE(engine::usable_event_id(""));
  for (std::string bad : {std::string("a\rb"), std::string("a\nX-Evil: 1"), std::string("a\0b", 3)})
    EXPECT_FALSE(engine::usable_event_id(bad));
}

}  // namespace
