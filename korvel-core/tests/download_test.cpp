// Downloads into the cache against the test server: reads served while the
// bytes arrive, part files, failures, local edits that win over a download,
// and the delta fetch with its fallbacks to a whole download.

#include "korvel_core/engine/download.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "engine/gates/gates.hpp"
#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "engine/upload/signature.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/quorvanta/http_date.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/eventually.hpp"
#include "support/pause.hpp"
#include "support/print_error.hpp"
#include "support/quorvanta_server.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_store.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace korvel_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
namespace download = korvel_core::engine::download;
namespace http_date = korvel_core::remote::quorvanta::http_date;
using korvel_core::IoError;
using korvel_core::model::Observation;
using korvel_core::path::RelPath;

constexpr std::uint64_t server_time = 1'700'000'000;
constexpr std::size_t MiB = 1024 * 1024;

std::string sha256(const std::string& bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

fs::path made(const fs::path& p) {
  fs::create_directories(p);
  return p;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    auto built = korvel_core::remote::RemoteBuilder(server.url(), "test-token", false).build();
    EXPECT_TRUE(built);
    remote = std::make_shared<const korvel_core::remote::Remote>(std::move(*built));
    engine = engine::Engine::spin_up(rt.handle(), remote, std::make_unique<TempStore>(dir / "data"));
  }
  ~DownloadTest() override {
    for (auto& p : pauses) p->open();
    auto status = engine->scheduler().status();
    engine.reset();
    EXPECT_TRUE(eventually([&] { return status.sender_gone(); })) << "the engine did not end";
  }

  void put(const std::string& name, const std::string& content) {
    auto p = served / name;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    struct ::timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(server_time), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
  fs::path cache(const std::string& name) const { return dir / "data" / "cache" / name; }
  std::vector<fs::path> part_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "data" / "cache"))
      if (e.path().extension() == ".part") out.push_back(e.path());
    return out;
  }
  Pause& pause() { return *pauses.emplace_back(std::make_unique<Pause>()); }

  template <typename T>
  auto run(async::runtime::Task<T> task) {
    return async::runtime::block_on(rt.handle(), std::move(task));
  }
  std::shared_ptr<download::Reader> start(const std::string& name, std::optional<Observation> known = {}) {
    auto r = run(download::fetch_start(engine, RelPath(name), known, std::nullopt));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : nullptr;
  }
  korvel_core::Expected<void, IoError> hydrate(const std::string& name) {
    return run(engine::cache::Cache(engine).hydrate(RelPath(name)));
  }
  std::string read(const std::shared_ptr<download::Reader>& reader, std::uint64_t offset, std::uint32_t len) {
    auto r = run(reader->read(offset, len));
    if (!r) return "error: " + r.error().to_string();
    return std::string(r->begin(), r->end());
  }
  // The GET requests of file content, with what they asked for.
  struct Get {
    bool delta;
    std::optional<std::string> range;
  };
  std::vector<Get> gets() const {
    std::vector<Get> out;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path == "/api/files/cat")
        out.push_back({r.header("Accept").value_or("").find("delta") != std::string::npos, r.header("Range")});
    return out;
  }
  std::optional<Observation> observed(const std::string& name) {
    auto s = engine->state();
    auto it = s->ledger.observations.find(RelPath(name));
    if (it == s->ledger.observations.end()) return std::nullopt;
    return it->second;
  }

  TempDir dir;
  fs::path served = made(dir / "served");
  QuorvantaServer server{{.root = served}};
  async::runtime::Runtime rt{{.workers = 4, .blocking = 2}};
  std::shared_ptr<const korvel_core::remote::Remote> remote;
  std::shared_ptr<engine::Engine> engine;
  std::vector<std::unique_ptr<Pause>> pauses;
};

TEST_F(DownloadTest, ASlowDownloadServesEarlyReadsAndEndsInPlaceWithTheServersTime) {
  const std::string content = random_bytes(700 * 1024, 1);
  put("docs/a.bin", content);
  auto& p = pause();
  server.inject("GET", "/api/files/cat", korvel_test::Fault{.pause_after = 256 * 1024, .resume = p.hook()});

  auto reader = start("docs/a.bin");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(p.wait_reached());
  // The transfer waits at the pause: these reads are served from the part file.
  EXPECT_EQ(read(reader, 0, 4096), content.substr(0, 4096));
  EXPECT_EQ(read(reader, 100000, 5000), content.substr(100000, 5000));
  ASSERT_EQ(part_files().size(), 1u);
  EXPECT_EQ(part_files()[0].parent_path(), cache("docs"));
  // A second open joins the running download.
  EXPECT_EQ(start("docs/a.bin"), reader);
  EXPECT_TRUE(run(engine::cache::Cache(engine).prefetch(RelPath("docs/a.bin"))));

  // Readers of bytes not yet there wait for them, each on its own.
  std::vector<std::future<std::string>> waiting;
  for (std::uint64_t offset : {300'000u, 500'000u, 712'000u})
    waiting.push_back(std::async(std::launch::async, [&, offset] { return read(reader, offset, 8192); }));
  EXPECT_EQ(waiting[0].wait_for(200ms), std::future_status::timeout);
  p.open();
  EXPECT_EQ(waiting[0].get(), content.substr(300'000, 8192));
  EXPECT_EQ(waiting[1].get(), content.substr(500'000, 8192));
  EXPECT_EQ(waiting[2].get(), content.substr(712'000));  // cut at the end

  ASSERT_TRUE(hydrate("docs/a.bin"));
  EXPECT_EQ(read_file(cache("docs/a.bin")), content);
  EXPECT_TRUE(part_files().empty());
  struct ::stat meta {};
  ASSERT_EQ(::stat(cache("docs/a.bin").c_str(), &meta), 0);
  EXPECT_EQ(meta.st_mtim.tv_sec, static_cast<time_t>(server_time));
  EXPECT_EQ(observed("docs/a.bin"), (Observation{content.size(), server_time}));
  EXPECT_TRUE(engine->state()->ledger.sign_get(RelPath("docs/a.bin")));
  EXPECT_EQ(gets().size(), 1u) << "one download for every open";
  // Once in place and recorded, the copy is current: nothing more to fetch.
  EXPECT_EQ(start("docs/a.bin"), nullptr);
}

TEST_F(DownloadTest, ReadsAtAndPastTheEndOfTheFinishedFile) {
  const std::string content = random_bytes(5000, 2);
  put("f", content);
  auto reader = start("f");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(run(reader->done()));
  struct Case {
    std::uint64_t offset;
    std::uint32_t len;
    std::string want;
  };
  for (const auto& c : {Case{0, 0, ""}, Case{4990, 100, content.substr(4990)}, Case{5000, 10, ""},
                        Case{9000, 10, ""}, Case{0, 5000, content}, Case{~0ull - 3, 100, ""}})
    EXPECT_EQ(read(reader, c.offset, c.len), c.want) << c.offset << "+" << c.len;
}

TEST_F(DownloadTest, SmallAndEmptyFilesAndTheSignatureThreshold) {
  put("empty", "");
  put("short", std::string(2047, 'x'));
  put("block", std::string(2048, 'y'));
  for (const char* name : {"empty", "short", "block"}) ASSERT_TRUE(hydrate(name)) << name;
  EXPECT_EQ(read_file(cache("empty")), "");
  EXPECT_EQ(observed("empty"), (Observation{0, server_time}));
  auto s = engine->state();
  EXPECT_FALSE(s->ledger.sign_get(RelPath("empty")));
  EXPECT_FALSE(s->ledger.sign_get(RelPath("short")));
  EXPECT_TRUE(s->ledger.sign_get(RelPath("block")));
}

TEST_F(DownloadTest, ACutConnectionFailsEveryReadAndLeavesNoFile) {
  const std::string content = random_bytes(400 * 1024, 3);
  put("cut", content);
  // Cut on every try.
  for (int i = 0; i < 10; ++i) server.inject("GET", "/api/files/cat", korvel_test::Fault{.truncate_after = 100 * 1024});
  auto reader = start("cut");
  ASSERT_TRUE(reader);
  EXPECT_EQ(read(reader, 200 * 1024, 10), "error: download failed");
  // Bytes that did arrive are not passed off as the file either.
  EXPECT_EQ(read(reader, 0, 10), "error: download failed");
  server.clear_faults();
  auto h = hydrate("cut");
  // The failed download is over; a new hydration fetches again (and succeeds).
  EXPECT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(read_file(cache("cut")), content);
  EXPECT_TRUE(part_files().empty());
}

// Answers that are not the file: one that declares less than the file's
// length (and sends only that), and bodies cut off mid-way. Met once, the
// download is made again and lands whole; met every time, every read fails
// and nothing is left: no copy, no observation, no part file, no running
// download. Once the server answers well, the file is fetched whole.
TEST_F(DownloadTest, BrokenAnswersNeverLandAndAreFetchedAgain) {
  const std::string content = random_bytes(50'000, 12);
  const Observation listed{content.size(), server_time};
  // A whole answer of its own kind (Content-Length: 10), of the listed
  // version: its time is the file's.
  const korvel_test::Fault short_length{
      .status = 200,
      .body = content.substr(0, 10),
      .headers = {{"Last-Modified", http_date::format(std::chrono::system_clock::from_time_t(server_time))}}};
  const korvel_test::Fault cut{.truncate_after = 20'000};
  struct Case {
    const char* what;
    korvel_test::Fault fault;
    bool every_time;
  };
  const Case cases[] = {
      {"declared length short once", short_length, false},
      {"declared length short every time", short_length, true},
      {"body cut once", cut, false},
      {"body cut every time", cut, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("broken{}", n++);
    put(name, content);
    for (int i = 0; i < (c.every_time ? 10 : 1); ++i) server.inject("GET", "/api/files/cat", c.fault);
    auto reader = start(name);
    ASSERT_TRUE(reader);
    const std::string got = read(reader, 0, static_cast<std::uint32_t>(content.size()));
    auto done = run(reader->done());
    if (c.every_time) {
      EXPECT_EQ(got.substr(0, 100), "error: download failed");
      EXPECT_FALSE(done);
      EXPECT_FALSE(fs::exists(cache(name)));
      EXPECT_EQ(observed(name), std::nullopt);
    } else {
      EXPECT_EQ(got.size(), content.size());
      EXPECT_TRUE(got == content) << "the bytes read differ from the server's";
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(*done, listed);
      EXPECT_EQ(observed(name), listed);
    }
    EXPECT_TRUE(part_files().empty());
    {
      auto& readers = engine->transfers().readers;
      std::lock_guard g(readers.mutex);
      EXPECT_TRUE(readers.map.empty());
    }
    EXPECT_TRUE(eventually([&] {
      for (const auto& t : engine->activity()->snapshot().transfers)
        if (t.state.running()) return false;
      return true;
    })) << "a download still runs";

    server.clear_faults();
    auto h = hydrate(name);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_TRUE(read_file(cache(name)) == content) << "the cache copy differs from the server's";
    EXPECT_EQ(observed(name), listed);
  }
}

// A download decided on a listing older than the server's file: the
// server's version of the same second (our own later upload, say) has
// another length. The answer is that version, whole and true: it lands.
TEST_F(DownloadTest, AVersionOfTheSameSecondWithAnotherLengthIsFetchedWhole) {
  const std::string listed_content = random_bytes(6'826, 15);
  const std::string now = random_bytes(6'349, 16);
  put("same-second", now);
  auto reader = start("same-second", Observation{listed_content.size(), server_time});
  ASSERT_TRUE(reader);
  auto done = run(reader->done());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, (Observation{now.size(), server_time}));
  EXPECT_TRUE(read_file(cache("same-second")) == now) << "the cache copy differs from the server's";
  EXPECT_EQ(observed("same-second"), (Observation{now.size(), server_time}));
  EXPECT_TRUE(part_files().empty());
}

// A try after a cut must bring the bytes readers may have read already: when
// the server's file changed in between (same length, same time), the
// download fails rather than put two versions together in one copy.
TEST_F(DownloadTest, ATryAfterACutThatMeetsAnotherFileFails) {
  const std::string content = random_bytes(50'000, 14);
  put("changing", content);
  std::string other = content;
  other[100] = static_cast<char>(~other[100]);
  server.inject("GET", "/api/files/cat", korvel_test::Fault{.truncate_after = 20'000});
  server.inject("GET", "/api/files/cat", korvel_test::Fault{.hold = [this, other] { put("changing", other); }});
  auto reader = start("changing");
  ASSERT_TRUE(reader);
  EXPECT_EQ(read(reader, 0, static_cast<std::uint32_t>(content.size())).substr(0, 100), "error: download failed");
  EXPECT_FALSE(run(reader->done()));
  EXPECT_EQ(gets().size(), 2u);
  EXPECT_FALSE(fs::exists(cache("changing")));
  EXPECT_EQ(observed("changing"), std::nullopt);
  EXPECT_TRUE(part_files().empty());
}

TEST_F(DownloadTest, AFailedDownloadTellsTheHydrationAndRemovesItsPartFile) {
  put("gone-meanwhile", random_bytes(10000, 4));
  server.inject("GET", "/api/files/cat", korvel_test::Fault{.status = 404});
  auto h = hydrate("gone-meanwhile");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string().find("download failed") != std::string::npos, true) << h.error().to_string();
  EXPECT_TRUE(part_files().empty());
  EXPECT_FALSE(fs::exists(cache("gone-meanwhile")));
}

TEST_F(DownloadTest, ACancelledDownloadStopsBeforeItsNextChunk) {
  put("big", random_bytes(600 * 1024, 5));
  auto& p = pause();
  server.inject("GET", "/api/files/cat", korvel_test::Fault{.pause_after = 128 * 1024, .resume = p.hook()});
  auto reader = start("big");
  ASSERT_TRUE(p.wait_reached());
  reader->cancel = true;
  p.open();
  EXPECT_FALSE(run(reader->done()));
  EXPECT_TRUE(part_files().empty());
  EXPECT_FALSE(fs::exists(cache("big")));
}

// The edit wins whether it still waits in the journal when the download
// ends or has reached the server already: the old version the download
// brings takes its place in neither case.
TEST_F(DownloadTest, ALocalEditDuringTheDownloadWins) {
  for (bool uploaded : {false, true}) {
    SCOPED_TRACE(uploaded ? "the edit went up first" : "the edit waits in the journal");
    const std::string name = uploaded ? "uploaded.txt" : "notes.txt";
    const Observation before{300 * 1024, server_time};
    put(name, random_bytes(before.size, 6));
    engine->state()->ledger.observe(RelPath(name), before);
    auto& p = pause();
    server.inject("GET", "/api/files/cat", korvel_test::Fault{.pause_after = 64 * 1024, .resume = p.hook()});
    auto reader = start(name);
    ASSERT_TRUE(p.wait_reached());
    // As the mount does: the write is journaled, then the bytes land.
    engine->record(korvel_core::model::op::Write{RelPath(name)});
    write_file(cache(name), "my edit");
    if (uploaded) {
      ASSERT_TRUE(run(engine->scheduler().flush(std::chrono::seconds(30))));
      ASSERT_TRUE(read_file(served / name) == "my edit") << "the edit did not go up";
    }
    const auto known = observed(name);
    p.open();
    EXPECT_FALSE(run(reader->done()));
    EXPECT_TRUE(read_file(cache(name)) == "my edit") << "the old version took the edit's place";
    EXPECT_TRUE(part_files().empty());
    EXPECT_EQ(observed(name), known);
    auto s = engine->state();
    // Not sent yet, the edit is what the next upload sends: it waits in the journal.
    EXPECT_EQ(s->ledger.local_only.contains(RelPath(name)), !uploaded);
    EXPECT_EQ(s->journal.written.contains(RelPath(name)), !uploaded);
  }
}

// A file moved over the path while its download ran is what the path holds
// now, before and after the move reaches the server.
TEST_F(DownloadTest, AFileMovedHereDuringTheDownloadWins) {
  for (bool replayed : {false, true}) {
    SCOPED_TRACE(replayed ? "the move replayed" : "the move pending");
    const std::string dest = replayed ? "dest2.txt" : "dest1.txt", src = replayed ? "src2.txt" : "src1.txt";
    put(dest, random_bytes(300 * 1024, 9));
    put(src, "moved content");
    engine->state()->ledger.observe(RelPath(dest), Observation{300 * 1024, server_time});
    engine->state()->ledger.observe(RelPath(src), Observation{13, server_time});
    write_file(cache(src), "moved content");
    auto& p = pause();
    server.inject("GET", "/api/files/cat", korvel_test::Fault{.pause_after = 64 * 1024, .resume = p.hook()});
    auto reader = start(dest);
    ASSERT_TRUE(p.wait_reached());
    // As the mount does: the move is journaled, then the copy follows it.
    engine->record(korvel_core::model::op::Move{RelPath(src), RelPath(dest)});
    fs::rename(cache(src), cache(dest));
    if (replayed) {
      ASSERT_TRUE(run(engine->scheduler().flush(std::chrono::seconds(30))));
      ASSERT_TRUE(read_file(served / dest) == "moved content") << "the move did not reach the server";
    }
    p.open();
    (void)run(reader->done());
    EXPECT_TRUE(read_file(cache(dest)) == "moved content") << "the old version took the moved file's place";
    if (replayed) {
      EXPECT_EQ(observed(dest), (Observation{13, server_time}));
    }
    EXPECT_TRUE(part_files().empty());
  }
}

// A download whose path is removed or renamed over while it runs never
// lands there. Held by a reader that opened on it (an open file), it comes
// in whole into its part file, which no name keeps once it ends; held by
// none, it stops. Either way nothing of it stays in the cache folder.
TEST_F(DownloadTest, ADownloadWhosePathGoesNeverLandsAndServesOnlyItsHolders) {
  struct Case {
    const char* name;
    bool replaced;
    bool held;
  };
  const Case cases[] = {
      {"removed, held", false, true},
      {"renamed over, held", true, true},
      {"removed, held by none", false, false},
      {"renamed over, held by none", true, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "gone" + std::to_string(i), src = "over" + std::to_string(i);
    const std::string content = random_bytes(400 * 1024, 20 + static_cast<unsigned>(i));
    put(name, content);
    put(src, "what the name holds now");
    auto& p = pause();
    server.inject("GET", "/api/files/cat", korvel_test::Fault{.pause_after = 64 * 1024, .resume = p.hook()});
    auto started = start(name);
    ASSERT_TRUE(started);
    auto held = c.held ? download::hold(*engine, RelPath(name)) : nullptr;
    ASSERT_EQ(static_cast<bool>(held), c.held);
    ASSERT_TRUE(p.wait_reached());
    if (c.replaced)
      engine->record(korvel_core::model::op::Move{RelPath(src), RelPath(name)});
    else
      engine->record(korvel_core::model::op::Remove{RelPath(name)});
    EXPECT_TRUE(engine->reader(RelPath(name)) == nullptr) << "later reads of the name would join the old version";
    p.open();
    EXPECT_FALSE(run(started->done())) << "the download took the name";
    if (c.held) {
      EXPECT_TRUE(std::holds_alternative<download::status::Kept>(held->progress().get().status.v));
      EXPECT_TRUE(read(held, 0, static_cast<std::uint32_t>(content.size()) + 1) == content)
          << "the holder reads another version";
    }
    EXPECT_TRUE(eventually([&] { return part_files().empty(); })) << "a part file stays";
    EXPECT_FALSE(fs::exists(cache(name)));
    EXPECT_EQ(observed(name), std::nullopt);
  }
}

TEST_F(DownloadTest, AnEditJournaledWhileTheFinishedDownloadWaitsForTheStateWins) {
  const std::string content = random_bytes(200 * 1024, 7);
  put("race.txt", content);
  auto& p = pause();
  server.inject("GET", "/api/files/cat", korvel_test::Fault{.pause_after = 1024, .resume = p.hook()});
  auto reader = start("race.txt");
  ASSERT_TRUE(p.wait_reached());
  auto part = part_files().at(0);
  {
    auto state = engine->state();
    p.open();
    // Complete and stamped with the server's time, the part file now waits
    // for the state lock to take its place.
    ASSERT_TRUE(eventually([&] {
      struct ::stat meta {};
      return ::stat(part.c_str(), &meta) == 0 && static_cast<std::size_t>(meta.st_size) == content.size() &&
             meta.st_mtim.tv_sec == static_cast<time_t>(server_time);
    }));
    state->record(korvel_core::model::op::Write{RelPath("race.txt")});
    write_file(cache("race.txt"), "edit in the gap");
  }
  EXPECT_FALSE(run(reader->done()));
  EXPECT_EQ(read_file(cache("race.txt")), "edit in the gap");
  EXPECT_TRUE(part_files().empty());
}

// A download whose file is in place still signs it before it leaves the
// readers map. Each case holds it there, at the notice of its landing.
class LandedDownloadTest : public DownloadTest {
 protected:
  // Starts the download of `name` and returns once its file is in place;
  // it then waits until `landing` opens. Later landings go on at once.
  std::shared_ptr<download::Reader> start_held(const std::string& name, Pause& landing) {
    auto first = std::make_shared<std::atomic<bool>>(true);
    engine->on_landed([first, hold = landing.hook()](const RelPath&) {
      if (first->exchange(false)) hold();
    });
    auto reader = start(name);
    EXPECT_TRUE(landing.wait_reached()) << "the download never landed";
    return reader;
  }
};

// A request for the path in that while, the server having another version
// by then, fetches that version: joined, the finished download would answer
// with the one it had.
TEST_F(LandedDownloadTest, ARequestOnceTheCopyIsInPlaceFetchesTheServersNewerVersion) {
  const std::string first = random_bytes(200 * 1024, 11);
  const std::string longer = random_bytes(300 * 1024, 12);
  put("f", first);
  auto& landing = pause();
  auto landed = start_held("f", landing);
  ASSERT_TRUE(landed);
  ASSERT_TRUE(read_file(cache("f")) == first);
  put("f", longer);
  auto now = start("f");
  EXPECT_NE(now, landed) << "joined the download that had landed";
  landing.open();
  ASSERT_TRUE(hydrate("f"));
  EXPECT_TRUE(read_file(cache("f")) == longer) << "the copy is not the server's newer version";
  EXPECT_EQ(observed("f"), (Observation{longer.size(), server_time}));
}

// An edit of the copy while the landed file is signed: the signature stored
// for the path, if any, is of the server's bytes, never of the edit's, which
// the server does not have (a delta against it would copy wrong blocks).
TEST_F(LandedDownloadTest, AnEditWhileTheLandedCopyIsSignedLeavesNoSignatureOfTheEdit) {
  const std::string first = random_bytes(200 * 1024, 13);
  const std::string edited = random_bytes(200 * 1024, 14);
  put("f", first);
  auto& landing = pause();
  auto landed = start_held("f", landing);
  ASSERT_TRUE(landed);
  // The edit stays here: nothing reaches the server.
  server.outage({korvel_test::Fault{.status = 503}});
  ASSERT_TRUE(engine->record(korvel_core::model::op::Write{RelPath("f")}));
  write_file(cache("f"), edited);
  landing.open();
  ASSERT_TRUE(run(landed->done()));
  const auto stored = engine->state()->ledger.sign_get(RelPath("f"));
  const auto servers = engine::upload::signature(
      std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
  ASSERT_TRUE(servers);
  EXPECT_TRUE(!stored || *stored == *servers) << "a signature of other bytes than the server's";
  EXPECT_TRUE(read_file(served / "f") == first) << "the edit reached the server";
}

TEST_F(DownloadTest, PartFilesNeverTakeTheNameOfAnExistingFile) {
  const std::string content = random_bytes(3000, 8);
  put("a.txt", content);
  // The next names the counter gives are taken by real files with content.
  const auto probe = download::part_file(cache("a.txt"));
  const auto probe_text = probe.string();
  const auto dot = probe_text.rfind('.', probe_text.size() - 6);
  const std::uint64_t next = std::stoull(probe_text.substr(dot + 1)) + 1;
  for (std::uint64_t n = next; n < next + 3; ++n)
    write_file(cache(fmt::format("a.txt.{}.part", n)), fmt::format("real file {}", n));
  ASSERT_TRUE(hydrate("a.txt"));
  EXPECT_EQ(read_file(cache("a.txt")), content);
  for (std::uint64_t n = next; n < next + 3; ++n)
    EXPECT_EQ(read_file(cache(fmt::format("a.txt.{}.part", n))), fmt::format("real file {}", n));
}

// Any name a folder entry holds downloads, its part file beside it: one
// whose part name would be too long gets a part name of its own.
TEST_F(DownloadTest, NamesUpToTheLongestDownloadBesideTheirCopy) {
  for (std::size_t length : {240u, 249u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = "docs/" + std::string(length - 4, 'n') + ".bin";
    const std::string content = random_bytes(300 * 1024, static_cast<unsigned>(length));
    put(name, content);
    auto& p = pause();
    server.inject("GET", "/api/files/cat", korvel_test::Fault{.pause_after = 64 * 1024, .resume = p.hook()});
    auto reader = start(name);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(p.wait_reached());
    ASSERT_EQ(part_files().size(), 1u);
    EXPECT_EQ(part_files()[0].parent_path(), cache("docs"));
    EXPECT_EQ(read(reader, 0, 4096), content.substr(0, 4096));
    p.open();
    ASSERT_TRUE(hydrate(name));
    EXPECT_EQ(read_file(cache(name)), content);
    EXPECT_TRUE(part_files().empty());
  }
}

TEST_F(DownloadTest, StartingLooksAtPendingWorkAndTheLedgerFirst) {
  put("kept", "server version");
  put("removed", "server version");
  // Newest content local: never overwritten, not even fetched.
  engine->record(korvel_core::model::op::Write{RelPath("kept")});
  write_file(cache("kept"), "local");
  EXPECT_EQ(start("kept"), nullptr);
  // A pending removal: not found, without asking the server.
  engine->record(korvel_core::model::op::Remove{RelPath("removed")});
  server.clear_requests();
  auto r = run(download::fetch_start(engine, RelPath("removed"), std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::NotFound);
  auto s = run(download::fetch_start(engine, RelPath("missing"), std::nullopt, std::nullopt));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), IoError::Kind::NotFound);
  // The scheduler may send the pending write of "kept" meanwhile (a slow run
  // reaches the end of its quiet period); every other request counts.
  std::vector<std::string> asked;
  for (const auto& r : server.requests())
    if (r.param("path") != "/kept") asked.push_back(r.method + " " + r.param("path").value_or(r.path));
  EXPECT_EQ(asked, std::vector<std::string>{"HEAD /missing"}) << "only the stat of the missing file";
  EXPECT_EQ(read_file(cache("kept")), "local");
}

TEST_F(DownloadTest, AMovedFileIsFetchedFromWhereTheServerStillHasIt) {
  const std::string content = random_bytes(4000, 9);
  put("old", content);
  ASSERT_TRUE(hydrate("old"));
  engine->record(korvel_core::model::op::Move{RelPath("old"), RelPath("new")});
  fs::remove(cache("old"));
  ASSERT_TRUE(hydrate("new"));
  EXPECT_EQ(read_file(cache("new")), content);
  // Until the move is made the server's file of this name is another one
  // (or none): the version fetched is the source's, not this name's.
  EXPECT_EQ(observed("new"), std::nullopt);
}

// The move can reach the server while its file is fetched from the source,
// be it the look at its version or the download: the server then holds it
// under this name, and that is where it is fetched, whether the move is
// settled here already or is still on its way back.
TEST_F(DownloadTest, AFileWhoseMoveReachesTheServerDuringItsDownloadIsFetchedFromItsNewName) {
  const std::string content = random_bytes(4000, 10);
  put("old", content);
  ASSERT_TRUE(hydrate("old"));
  for (const std::string method : {"HEAD", "GET"}) {
    for (const bool settled : {true, false}) {
      SCOPED_TRACE(method + (settled ? ", settled" : ", not settled yet"));
      const std::string from = "old-" + method + (settled ? "-s" : "-n"), to = "new-" + method + (settled ? "-s" : "-n");
      ASSERT_NO_THROW(fs::copy_file(served / "old", served / from));
      ASSERT_TRUE(hydrate(from));
      engine->record(korvel_core::model::op::Move{RelPath(from), RelPath(to)});
      fs::remove(cache(from));
      Fault made_meanwhile;
      made_meanwhile.hold = [this, from, to, settled] {
        // The request for the source is on its way when the move is made.
        if (settled) {
          EXPECT_TRUE(eventually([&] { return !engine->upstream_of(RelPath(to)); })) << "the move was not replayed";
        } else {
          fs::rename(served / from, served / to);  // as the server makes it
        }
      };
      server.inject(method, "/api/files/cat", made_meanwhile);
      auto h = hydrate(to);
      ASSERT_TRUE(h) << h.error().to_string();
      EXPECT_EQ(read_file(cache(to)), content);
      EXPECT_TRUE(fs::exists(served / to));
    }
  }
}

// ---- delta fetch ----

class DeltaTest : public DownloadTest {
 protected:
  // The server's file, and a local base that differs from it in `edits`
  // (offset, length) places.
  void prepare(std::size_t size, std::vector<std::pair<std::size_t, std::size_t>> edits) {
    server_content = random_bytes(size, 11);
    base = server_content;
    for (auto [at, len] : edits)
      for (std::size_t i = at; i < at + len && i < base.size(); ++i) base[i] = static_cast<char>(~base[i]);
    put("big.bin", server_content);
    fs::create_directories(cache(""));
    write_file(cache("big.bin"), base);
  }
  void fetch() {
    server.clear_requests();
    auto h = hydrate("big.bin");
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(sha256(read_file(cache("big.bin"))), sha256(server_content));
  }
  std::size_t ranges() const {
    std::size_t n = 0;
    for (const auto& g : gets()) n += g.range.has_value();
    return n;
  }
  bool whole() const {
    for (const auto& g : gets())
      if (!g.delta && !g.range) return true;
    return false;
  }
  // A signature answer made by hand: the server's real signature and digest
  // unless the test changes them.
  korvel_test::Fault answer(std::string signature, std::string digest) {
    return korvel_test::Fault{.status = 200,
                              .body = signature + digest,
                              .headers = {{"Content-Type", "application/vnd.quorvanta.delta.rdiff"}}};
  }
  std::string real_signature() const {
    auto sig = engine::upload::signature(std::span(reinterpret_cast<const std::uint8_t*>(server_content.data()),
                                                   server_content.size()));
    return std::string(sig->begin(), sig->end());
  }

  std::string server_content, base;
};

TEST_F(DeltaTest, FetchesOnlyWhatTheBaseLacks) {
  prepare(3 * MiB, {{MiB + 100, 300}});
  fetch();
  EXPECT_FALSE(whole());
  ASSERT_EQ(ranges(), 1u);
  EXPECT_EQ(gets().front().delta, true);
}

TEST_F(DeltaTest, AFileOfRepeatedBlocksFetchesOnlyWhatChanged) {
  // Zeros on both sides, the server's with one run of new bytes.
  base.assign(3 * MiB, '\0');
  server_content = base;
  const auto noise = random_bytes(500, 5);
  server_content.replace(2 * MiB, noise.size(), noise);
  put("big.bin", server_content);
  fs::create_directories(cache(""));
  write_file(cache("big.bin"), base);
  fetch();
  EXPECT_FALSE(whole());
  EXPECT_EQ(ranges(), 1u);
}

TEST_F(DeltaTest, NearbyHolesAreFetchedAsOneRangeAndDistantOnesApart) {
  prepare(3 * MiB, {{100'000, 10}, {100'000 + 40'000, 10}, {2 * MiB, 10}});
  fetch();
  EXPECT_FALSE(whole());
  EXPECT_EQ(ranges(), 2u);
}

TEST_F(DeltaTest, TheSizeThresholdAndTheMissingShareDecide) {
  struct Case {
    const char* what;
    std::size_t size;
    std::vector<std::pair<std::size_t, std::size_t>> edits;
    bool delta_asked;
    bool whole_download;
  };
  const Case cases[] = {
      {"one byte below 1 MiB", MiB - 1, {{10, 1}}, false, true},
      {"exactly 1 MiB", MiB, {{10, 1}}, true, false},
      {"half the file changed", 2 * MiB, {{0, MiB}}, true, false},
      {"two thirds changed", 3 * MiB, {{0, 2 * MiB}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(c.size, c.edits);
    fetch();
    EXPECT_EQ(!gets().empty() && gets().front().delta, c.delta_asked);
    EXPECT_EQ(whole(), c.whole_download);
    // Current now: the next case starts from a file the ledger does not know.
    engine->state()->ledger.observations.clear();
  }
}

TEST_F(DeltaTest, AnyFaultOfTheDeltaRouteEndsInAWholeDownload) {
  prepare(2 * MiB, {{500'000, 100}});
  auto sig = real_signature();
  auto digest = sha256(server_content);
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto s = sig;
    s[at] = static_cast<char>(v);
    return s;
  };
  struct Case {
    std::vector<korvel_test::Fault> faults;  // GETs of content, in order
    const char* reason;                      // why the delta was given up
  };
  const std::vector<Case> cases = {
      {{{}, {.status = 200, .body = "whole"}}, "api error: range ignored: 200 OK"},
      {{{}, {.status = 206, .body = "short"}}, "short range"},
      {{answer(sig, std::string(32, '\0'))}, "checksum mismatch"},
      {{answer(with(3, 0x38), digest)}, "unknown signature magic"},
      {{answer(with(6, 0).replace(4, 4, std::string(4, '\0')), digest)}, "signature block length 0"},
      {{answer(with(11, 17), digest)}, "signature strong sum length 17"},
      {{answer(sig.substr(0, sig.size() - 20), digest)}, "signature of 1023 blocks for a file of 1024 blocks"},
      {{answer("", std::string(43, 'x'))}, "api error: truncated signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    korvel_core::log::Capture log;
    write_file(cache("big.bin"), base);
    engine->state()->ledger.observations.clear();
    for (auto f : c.faults) server.inject("GET", "/api/files/cat", f);
    fetch();
    EXPECT_TRUE(whole());
    EXPECT_TRUE(log.contains(korvel_core::log::Level::Debug, fmt::format("delta big.bin: {}", c.reason)));
  }
}

TEST_F(DeltaTest, ABodyInsteadOfASignatureIsWrittenAsTheWholeFile) {
  prepare(2 * MiB, {{10, 10}});
  // A server that ignores the delta media type answers with the file.
  server.inject("GET", "/api/files/cat",
                korvel_test::Fault{.status = 200,
                                   .body = server_content,
                                   .headers = {{"Content-Type", "application/octet-stream"}}});
  fetch();
  ASSERT_EQ(gets().size(), 1u) << "no second request";
  EXPECT_TRUE(gets()[0].delta);
}

}  // namespace
