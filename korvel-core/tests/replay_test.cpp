// Replays of plans against the test server: the requests on the wire, the
// outcomes, the ledger after settling, the log lines; saves as deltas and
// whole, folders made on demand, conflicted copies, moves and removals that
// meet a changed server, and thumbnails. A save over SFTP beside them.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "engine/gates/gates.hpp"
#include "engine/notices.hpp"
#include "engine/play/play.hpp"
#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "engine/upload/signature.hpp"
#include "engine/upload/upload.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/engine/system.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/eventually.hpp"
#include "support/pause.hpp"
#include "support/quorvanta_server.hpp"
#include "support/random_bytes.hpp"
#include "support/sftp_backend.hpp"
#include "support/temp_store.hpp"
#include "support/tempdir.hpp"
#include "support/test_user.hpp"

namespace {

using namespace korvel_test;
using namespace std::chrono_literals;
namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
namespace outcome = engine::play::outcome;
namespace fs = std::filesystem;
using korvel_core::IoError;
using korvel_core::log::Capture;
using korvel_core::log::Level;
using korvel_core::model::Observation;
using korvel_core::model::Plan;
using korvel_core::path::RelPath;
namespace plan = korvel_core::model::plan;
namespace op = korvel_core::model::op;

constexpr std::string_view delta_type = "application/vnd.quorvanta.delta.rdiff";
constexpr std::string_view epoch_date = "Thu, 01 Jan 1970 00:00:00 GMT";

// The test store with a chosen device name and, on demand, a failing move.
// What the ledger records of an upload's body.
korvel_core::engine::sqlite::Blob sha256_of(std::string_view content) {
  korvel_core::engine::sqlite::Blob out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), out.data(), &n, EVP_sha256(), nullptr);
  out.resize(n);
  return out;
}

class Store final : public korvel_core::port::LocalStore {
 public:
  Store(const fs::path& dir, std::string device, bool relocate_fails)
      : inner_(dir), device_(std::move(device)), relocate_fails_(relocate_fails) {}
  const fs::path& cache_root() const override { return inner_.cache_root(); }
  const fs::path& ledger_path() const override { return inner_.ledger_path(); }
  std::string device() const override { return device_; }
  korvel_core::Expected<void, IoError> relocate(const RelPath& from, const RelPath& to) const override {
    if (relocate_fails_) return korvel_core::unexpected(IoError::os(EXDEV));
    return inner_.relocate(from, to);
  }
  void settled(const RelPath& rel, std::optional<fs::file_time_type> modified) const override {
    inner_.settled(rel, modified);
    if (on_settled) on_settled(rel);
  }

  // Called after each notice, on the thread that gives it.
  std::function<void(const RelPath&)> on_settled;

 private:
  TempStore inner_;
  std::string device_;
  bool relocate_fails_;
};

class Replay : public ::testing::Test {
 protected:
  struct Setup {
    bool delta = true;
    std::string device = "laptop";
    bool relocate_fails = false;
  };

  void start() { start(Setup{}); }
  void start(Setup setup) {
    fs::create_directories(dir / "srv");
    server = std::make_unique<QuorvantaServer>(
        QuorvantaServer::Options{.root = dir / "srv", .delta = setup.delta, .follow_folder = false});
    auto remote = korvel_core::remote::RemoteBuilder(server->url(), "test-token", false).build();
    ASSERT_TRUE(remote);
    auto local = std::make_unique<Store>(dir / "local", setup.device, setup.relocate_fails);
    store = local.get();
    engine = engine::Engine::spin_up(rt.handle(),
                                     std::make_shared<const korvel_core::remote::Remote>(std::move(*remote)),
                                     std::move(local));
  }

  ~Replay() override {
    if (!engine) return;
    auto status = engine->scheduler().status();
    engine.reset();
    EXPECT_TRUE(eventually([&] { return status.sender_gone(); })) << "the scheduler did not end";
  }

  fs::path cache(const std::string& rel) { return dir / "local" / "cache" / rel; }
  fs::path on_server(const std::string& rel) { return dir / "srv" / rel; }
  void put_local(const std::string& rel, const std::string& content) {
    fs::create_directories(cache(rel).parent_path());
    write_file(cache(rel), content);
  }
  void put_server(const std::string& rel, const std::string& content, std::time_t mtime = 1'600'000'000) {
    fs::create_directories(on_server(rel).parent_path());
    write_file(on_server(rel), content);
    fs::last_write_time(on_server(rel), fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(mtime)));
  }
  // The ledger as if the file had been synchronised at `content`.
  void synced(const std::string& rel, const std::string& content, std::time_t mtime = 1'600'000'000) {
    auto sig = engine::upload::signature({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    auto s = engine->state();
    s->ledger.observe(RelPath(rel), Observation{content.size(), static_cast<std::uint64_t>(mtime)});
    if (sig) s->ledger.sign_set(RelPath(rel), *sig);
  }

  engine::play::Outcome play(Plan p) {
    auto r = async::runtime::block_on(rt.handle(), engine::Engine::replay(engine, std::move(p), 0));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  // The requests that change something or ask about files (the delta probe left out).
  std::vector<RecordedRequest> requests() {
    std::vector<RecordedRequest> out;
    for (auto& r : server->requests())
      if (r.method != "OPTIONS") out.push_back(r);
    return out;
  }
  static std::string line(const RecordedRequest& r) { return r.method + " " + r.target; }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(line(r));
    return out;
  }
  Observation server_seen(const std::string& rel) {
    auto t = std::chrono::file_clock::to_sys(fs::last_write_time(on_server(rel)));
    return Observation::make(fs::file_size(on_server(rel)), std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  }
  void flush() {
    auto r = async::runtime::block_on(rt.handle(), engine::system::System(engine).flush());
    ASSERT_TRUE(r);
  }

  TempDir dir;
  std::unique_ptr<QuorvantaServer> server;
  async::runtime::Runtime rt{{.workers = 4, .blocking = 2}};
  std::shared_ptr<engine::Engine> engine;
  Store* store = nullptr;
};

// ---- saves ---------------------------------------------------------------

TEST_F(Replay, ANewFileUnderMissingFoldersMakesThemAndIsSavedWholeThroughTheScheduler) {
  start();
  const std::string content = random_bytes(5000, 1);
  put_local("a/b/c.txt", content);
  Capture log;
  engine->record(op::Create{RelPath("a/b/c.txt")});
  engine->record(op::Write{RelPath("a/b/c.txt")});
  flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "POST /api/files/cat?path=%2Fa%2Fb%2Fc.txt",
                         "POST /api/files/mkdir?path=%2Fa%2F",
                         "POST /api/files/mkdir?path=%2Fa%2Fb%2F",
                         "POST /api/files/cat?path=%2Fa%2Fb%2Fc.txt",
                     }));
  auto reqs = requests();
  for (std::size_t i : {0u, 3u}) {
    EXPECT_EQ(reqs[i].header("If-Unmodified-Since"), epoch_date);
    EXPECT_NE(reqs[i].header("Content-Type"), delta_type);  // a new file never tries a delta
  }
  EXPECT_EQ(reqs[3].body, content);
  EXPECT_EQ(read_file(on_server("a/b/c.txt")), content);
  EXPECT_TRUE(log.contains(Level::Info, "uploaded a/b/c.txt (5000 bytes)"));
  auto s = engine->state();
  EXPECT_TRUE(s->journal.plans.empty());
  EXPECT_EQ(s->ledger.observations.at(RelPath("a/b/c.txt")), server_seen("a/b/c.txt"));
  EXPECT_EQ(s->ledger.sign_get(RelPath("a/b/c.txt")),
            engine::upload::signature({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
}

// A file written while its upload runs: how much of the write the server
// got is unknown, so its state is asked for, and no signature is kept, not
// even one of the bytes as they were when the upload began.
TEST_F(Replay, AFileWrittenWhileItGoesUpKeepsNoSignature) {
  start();
  put_local("f", random_bytes(5000, 2));
  Pause pause;
  server->inject("POST", "/api/files/cat", Fault{.hold = pause.hook()});
  auto running =
      std::async(std::launch::async, [&] { return play(plan::Save{std::nullopt, RelPath("f"), std::nullopt}); });
  const bool reached = pause.wait_reached();
  write_file(cache("f"), random_bytes(6000, 3));
  fs::last_write_time(cache("f"), fs::file_time_type::clock::now() + 1s);
  pause.open();
  auto out = running.get();
  ASSERT_TRUE(reached) << "the upload never came";
  ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out.v)) << out.v.index();
  const auto& saved = std::get<outcome::Saved>(out.v);
  EXPECT_TRUE(saved.changed);
  EXPECT_FALSE(saved.signature);
  EXPECT_EQ(saved.seen, server_seen("f"));
}

TEST_F(Replay, AnExistingFolderIsLoggedAndTheRetryStillGoesOut) {
  start();
  fs::create_directories(on_server("a"));
  put_local("a/b/c", "x");
  server->inject("POST", "/api/files/cat", Fault{.status = 404});
  Capture log;
  auto out = play(plan::Save{std::nullopt, RelPath("a/b/c"), std::nullopt});
  ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out.v));
  auto& saved = std::get<outcome::Saved>(out.v);
  EXPECT_EQ(saved.seen, server_seen("a/b/c"));
  EXPECT_FALSE(saved.signature);  // under one block
  EXPECT_FALSE(saved.changed);
  EXPECT_EQ(lines().size(), 4u);
  bool logged = false;
  for (auto& r : log.records()) logged |= r.level == Level::Debug && r.message.starts_with("mkdirs a: ");
  EXPECT_TRUE(logged);
}

TEST_F(Replay, ATopLevelFileRefusedTwiceFailsWithoutMakingFolders) {
  start();
  put_local("f", "x");
  server->inject("POST", "/api/files/cat", Fault{.status = 404});
  server->inject("POST", "/api/files/cat", Fault{.status = 403});
  auto out = play(plan::Save{std::nullopt, RelPath("f"), std::nullopt});
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(out.v));
  EXPECT_EQ(std::get<outcome::Failed>(out.v).error.kind(), IoError::Kind::PermissionDenied);
  // The first refusal also makes the session list the root once, to learn
  // whether the server refuses the session as a whole; that makes no folder.
  EXPECT_EQ(lines(), (std::vector<std::string>{"POST /api/files/cat?path=%2Ff", "POST /api/files/cat?path=%2Ff",
                                               "GET /api/files/ls?path=%2F"}));
}

TEST_F(Replay, ASaveWhoseCacheCopyIsGoneOrNotAFileUploadsNothing) {
  start();
  fs::create_directories(cache("dir"));
  Capture log;
  // Gone: the sync state follows the content to wherever it went.
  EXPECT_EQ(play(plan::Save{std::nullopt, RelPath("missing"), std::nullopt}),
            engine::play::Outcome(outcome::Saved{std::nullopt, std::nullopt, true, true}));
  EXPECT_EQ(play(plan::Save{std::nullopt, RelPath("dir"), std::nullopt}), engine::play::Outcome(outcome::Saved{}));
  EXPECT_TRUE(log.contains(Level::Warn, "upload dir: the cache entry is not a regular file anymore"));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(engine->activity()->snapshot().transfers.empty());
}

TEST_F(Replay, AFrozenSaveIsDeferredWithoutARequest) {
  start();
  put_local("d/f", "x");
  auto frozen = engine->freeze({RelPath("d")});
  EXPECT_EQ(play(plan::Save{std::nullopt, RelPath("d/f"), std::nullopt}), engine::play::Outcome(outcome::Deferred{}));
  EXPECT_TRUE(requests().empty());
}

// A 200 KiB file with a few bytes changed in the middle goes up as a delta
// that rdiff applies to the server's old content.
TEST_F(Replay, AnEditedFileGoesUpAsADeltaThatRdiffApplies) {
  start();
  const std::string old_content = random_bytes(200 * 1024, 2);
  std::string new_content = old_content;
  new_content.replace(100000, 5, "HELLO");
  put_server("doc.bin", old_content);
  put_local("doc.bin", new_content);
  synced("doc.bin", old_content);
  Capture log;
  auto out = play(plan::Save{Observation{old_content.size(), 1'600'000'000}, RelPath("doc.bin"), std::nullopt});
  ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out.v));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(line(r), "POST /api/files/cat?path=%2Fdoc.bin");
  EXPECT_EQ(r.header("Content-Type"), delta_type);
  EXPECT_EQ(r.header("If-Unmodified-Since"), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_FALSE(r.header("X-Copy-Source"));
  EXPECT_LT(r.body.size(), 4096u);
  EXPECT_EQ(read_file(on_server("doc.bin")), new_content);
  EXPECT_TRUE(log.contains(Level::Info, fmt::format("delta doc.bin ({} bytes for {})", r.body.size(), new_content.size())));

  // rdiff, a separate implementation of the patch side, gives the new content too.
  write_file(dir / "old", old_content);
  write_file(dir / "delta", r.body.substr(0, r.body.size() - 32));
  const std::string cmd = fmt::format("rdiff patch '{}' '{}' '{}'", (dir / "old").string(), (dir / "delta").string(),
                                      (dir / "new").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(read_file(dir / "new") == new_content);

  auto& saved = std::get<outcome::Saved>(out.v);
  EXPECT_EQ(saved.seen, server_seen("doc.bin"));
  EXPECT_EQ(saved.signature, engine::upload::signature({reinterpret_cast<const std::uint8_t*>(new_content.data()),
                                                        new_content.size()}));
  auto snap = engine->activity()->snapshot();
  ASSERT_EQ(snap.transfers.size(), 1u);
  EXPECT_EQ(snap.transfers[0].mode, korvel_core::activity::delta);
  EXPECT_EQ(snap.transfers[0].wire, r.body.size());
}

TEST_F(Replay, ADeltaAgainstABaseNamesItAndItsTime) {
  start();
  const std::string old_content = random_bytes(50 * 1024, 3);
  std::string new_content = old_content + "tail";
  put_server("orig", old_content, 1'500'000'000);
  put_local("copy", new_content);
  synced("orig", old_content, 1'500'000'000);
  auto out = play(plan::Save{std::nullopt, RelPath("copy"), RelPath("orig")});
  ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out.v));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Copy-Source"), "/orig");
  EXPECT_EQ(reqs[0].header("If-Unmodified-Since"), "Fri, 14 Jul 2017 02:40:00 GMT");
  EXPECT_EQ(read_file(on_server("copy")), new_content);
}

// The base changed on the server since its signature was taken (its own
// upload went up meanwhile): the delta is refused for the base's sake, and
// the file goes up whole under its own precondition, not as a conflict.
TEST_F(Replay, ADeltaRefusedForItsChangedBaseGoesUpWhole) {
  start();
  const std::string old_content = random_bytes(50 * 1024, 3);
  const std::string newer_base = old_content + "edited there";
  const std::string new_content = old_content + "tail";
  put_server("orig", old_content, 1'500'000'000);
  synced("orig", old_content, 1'500'000'000);
  put_server("orig", newer_base, 1'500'000'100);
  put_local("copy", new_content);
  auto out = play(plan::Save{std::nullopt, RelPath("copy"), RelPath("orig")});
  ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out.v)) << out.v.index();
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("X-Copy-Source"), "/orig");
  EXPECT_FALSE(reqs[1].header("X-Copy-Source"));
  EXPECT_NE(reqs[1].header("Content-Type"), delta_type);
  EXPECT_EQ(reqs[1].header("If-Unmodified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(read_file(on_server("copy")), new_content);
  EXPECT_EQ(read_file(on_server("orig")), newer_base);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "srv")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"copy", "orig"}));
}

// Every way a delta cannot be used ends in one whole upload in the same replay.
TEST_F(Replay, WhenNoDeltaCanBeUsedTheFileGoesUpWhole) {
  struct Case {
    const char* name;
    bool server_delta;
    bool incompressible;
    bool corrupt_signature;
    std::optional<Fault> delta_fault;
    std::size_t posts;
  };
  const Case cases[] = {
      {"server without the delta type", false, false, false, std::nullopt, 1},
      {"incompressible content", true, true, false, std::nullopt, 1},
      {"a stored signature that cannot be read", true, false, true, std::nullopt, 1},
      {"a delta refused with a server error", true, false, false, Fault{.status = 500}, 2},
      {"a delta refused as not found", true, false, false, Fault{.status = 404}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    server.reset();
    fs::remove_all(dir.path());
    start({.delta = c.server_delta});
    const std::string old_content = random_bytes(30000, 4);
    std::string new_content = c.incompressible ? random_bytes(30000, 5) : old_content + "more";
    put_server("f", old_content);
    put_local("f", new_content);
    synced("f", old_content);
    if (c.corrupt_signature) engine->state()->ledger.sign_set(RelPath("f"), {0x72, 0x73, 0x01, 0x36, 1});
    if (c.delta_fault) server->inject("POST", "/api/files/cat", *c.delta_fault);
    auto out = play(plan::Save{Observation{old_content.size(), 1'600'000'000}, RelPath("f"), std::nullopt});
    ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out.v));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), c.posts);
    EXPECT_NE(reqs.back().header("Content-Type"), delta_type);
    EXPECT_EQ(reqs.back().header("If-Unmodified-Since"), "Sun, 13 Sep 2020 12:26:40 GMT");
    EXPECT_TRUE(reqs.back().body == new_content);
    EXPECT_TRUE(read_file(on_server("f")) == new_content);
    EXPECT_EQ(engine->activity()->snapshot().transfers.at(0).mode, korvel_core::activity::whole_file);
  }
}

// The copy is moved away after the save looked at it and before its whole
// body is opened: not a failure to retry, but content that is elsewhere now.
TEST_F(Replay, ACopyMovedAwayBeforeItsBodyIsOpenedIsFollowedNotFailed) {
  start();
  const std::string old_content = random_bytes(30000, 4);
  put_server("f", old_content);
  put_local("f", old_content + "more");
  synced("f", old_content);
  // The delta is refused, so the whole body is opened next; the move lands
  // while the server holds the delta.
  server->inject("POST", "/api/files/cat", Fault{.status = 500, .hold = [this] {
                                                  fs::rename(cache("f"), cache("g"));
                                                }});
  auto out = play(plan::Save{Observation{old_content.size(), 1'600'000'000}, RelPath("f"), std::nullopt});
  EXPECT_EQ(out, engine::play::Outcome(outcome::Saved{std::nullopt, std::nullopt, true, true}));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(read_file(on_server("f")) == old_content);
}

// A base whose name cannot be a header value: whole upload, no X-Copy-Source.
TEST_F(Replay, ABaseThatCannotTravelInAHeaderGoesUpWhole) {
  start();
  const std::string old_content = random_bytes(30000, 6);
  put_server("a\nb", old_content);
  put_local("c", old_content + "x");
  synced("a\nb", old_content);
  auto out = play(plan::Save{std::nullopt, RelPath("c"), RelPath("a\nb")});
  ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out.v));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("X-Copy-Source"));
  EXPECT_NE(reqs[0].header("Content-Type"), delta_type);
  EXPECT_EQ(read_file(on_server("c")), old_content + "x");
}

// Over SFTP no save goes as a delta, so an upload keeps no block signature
// of what it sent: one would cost a second read and hash of the whole file
// for nothing.
TEST(ReplayOverSftp, ASaveKeepsNoSignature) {
  if (!test_user()) GTEST_SKIP() << "needs the test user";
  SftpBackend sftp;
  TempDir dir;
  async::runtime::Runtime rt{{.workers = 2, .blocking = 2}};
  const std::string content = random_bytes(200 * 1024, 4);
  fs::create_directories(dir / "local" / "cache");
  write_file(dir / "local" / "cache" / "f.bin", content);
  auto engine = engine::Engine::spin_up(
      rt.handle(), std::make_shared<const korvel_core::remote::Remote>(korvel_core::remote::Remote::Backend(sftp.sftp())),
      std::make_unique<TempStore>(dir / "local"));
  auto out = async::runtime::block_on(
      rt.handle(), engine::Engine::replay(engine, plan::Save{std::nullopt, RelPath("f.bin"), std::nullopt}, 0));
  ASSERT_TRUE(out);
  ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out->v)) << out->v.index();
  EXPECT_FALSE(std::get<outcome::Saved>(out->v).signature);
  EXPECT_TRUE(sftp.read("f.bin") == content);
  auto status = engine->scheduler().status();
  engine.reset();
  EXPECT_TRUE(eventually([&] { return status.sender_gone(); })) << "the scheduler did not end";
}

// ---- conflicts -----------------------------------------------------------

TEST(ConflictNames, FollowTheStemAndExtensionRules) {
  using engine::upload::conflict_name;
  struct Case {
    const char* name;
    unsigned attempt;
    const char* expected;
  };
  for (auto c : {Case{"report.txt", 0, "report (conflicted copy from laptop).txt"},
                 Case{"report.txt", 1, "report (conflicted copy from laptop 2).txt"},
                 Case{"archive.tar.gz", 0, "archive.tar (conflicted copy from laptop).gz"},
                 Case{".profile", 1, ".profile (conflicted copy from laptop 2)"},
                 Case{"Makefile", 0, "Makefile (conflicted copy from laptop)"},
                 Case{"data.", 0, "data (conflicted copy from laptop)."},
                 Case{"x.y", 10, "x (conflicted copy from laptop 11).y"}})
    EXPECT_EQ(conflict_name(c.name, "laptop", c.attempt), c.expected) << c.name << " " << c.attempt;
  EXPECT_EQ(engine::upload::device_for_names(std::string("a/b\0c", 5)), "a_b_c");
}

// A copy of a name near the limit a folder entry holds still fits it, cut
// at whole characters ("é" is two bytes), its extension kept when it can be.
TEST(ConflictNames, OfLongNamesStillFitAFolderEntry) {
  using engine::upload::conflict_name;
  const std::string mark = " (conflicted copy from laptop 2)";
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string e = "\xC3\xA9";
  for (const auto& c : {Case{std::string(251, 'a') + ".txt", std::string(255 - mark.size() - 4, 'a') + mark + ".txt"},
                        Case{std::string(120, 'a') + e + std::string(120, 'b'),
                             std::string(120, 'a') + e + std::string(255 - mark.size() - 122, 'b') + mark},
                        Case{std::string(254 - mark.size() - 4, 'a') + e + "bbb.txt",
                             std::string(254 - mark.size() - 4, 'a') + mark + ".txt"},
                        Case{"a." + std::string(240, 'x'), "a." + std::string(255 - mark.size() - 2, 'x') + mark}}) {
    const auto made = conflict_name(c.name, "laptop", 1);
    EXPECT_EQ(made, c.expected) << c.name;
    EXPECT_LE(made.size(), 255u);
  }
}

TEST_F(Replay, AServerFileChangedMeanwhileGetsAConflictedCopyBesideIt) {
  start();
  put_server("docs/report.txt", "theirs", 1'700'000'000);
  put_server("docs/report (conflicted copy from laptop).txt", "an older copy");
  put_local("docs/report.txt", "mine");
  Capture log;
  engine->state()->ledger.observe(RelPath("docs/report.txt"), Observation{5, 1'600'000'000});
  engine->record(op::Write{RelPath("docs/report.txt")});
  flush();
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(line(reqs[0]), "POST /api/files/cat?path=%2Fdocs%2Freport.txt");
  EXPECT_EQ(reqs[0].header("If-Unmodified-Since"), "Sun, 13 Sep 2020 12:26:40 GMT");
  const std::string copy = "docs/report (conflicted copy from laptop 2).txt";
  EXPECT_EQ(line(reqs.back()), "POST /api/files/cat?path=%2Fdocs%2Freport+%28conflicted+copy+from+laptop+2%29.txt");
  EXPECT_EQ(reqs.back().header("If-Unmodified-Since"), epoch_date);
  EXPECT_EQ(read_file(on_server("docs/report.txt")), "theirs");
  EXPECT_EQ(read_file(on_server(copy)), "mine");
  EXPECT_FALSE(fs::exists(cache("docs/report.txt")));
  EXPECT_EQ(read_file(cache(copy)), "mine");
  EXPECT_TRUE(log.contains(Level::Warn, "conflict on docs/report.txt: uploading as " + copy));
  EXPECT_TRUE(log.contains(Level::Info, "uploaded " + copy + " (4 bytes)"));
  auto s = engine->state();
  EXPECT_TRUE(s->journal.plans.empty());
  EXPECT_EQ(s->ledger.observations.at(RelPath("docs/report.txt")), server_seen("docs/report.txt"));
  EXPECT_EQ(s->ledger.observations.at(RelPath(copy)), server_seen(copy));
}

// Once our content is set aside under the conflicted copy's name, the path
// is the server's version, even before the outcome is settled: a read then
// fetches it rather than finding no file at all.
TEST_F(Replay, APathWhoseContentWasSetAsideForAConflictIsFetchedAtOnce) {
  start();
  put_server("p.txt", "theirs", 1'700'000'000);
  put_local("p.txt", "mine");
  engine->state()->ledger.observe(RelPath("p.txt"), Observation{6, 1'600'000'000});
  engine->record(op::Write{RelPath("p.txt")});
  std::optional<korvel_core::Expected<void, IoError>> fetched;
  std::string content;
  store->on_settled = [&](const RelPath& rel) {
    if (rel.name().find("conflicted copy") == std::string::npos) return;
    // Asked from another thread, as the mount asks; the runtime goes on.
    auto hydrated = std::async(std::launch::async, [&] {
      return async::runtime::block_on(rt.handle(), engine::cache::Cache(engine).hydrate(RelPath("p.txt")));
    });
    if (hydrated.wait_for(20s) != std::future_status::ready) return;
    fetched = hydrated.get();
    std::error_code ec;
    if (fs::exists(cache("p.txt"), ec)) content = read_file(cache("p.txt"));
  };
  flush();
  store->on_settled = nullptr;
  ASSERT_TRUE(fetched) << "no conflicted copy was made, or the fetch hung";
  EXPECT_TRUE(*fetched) << fetched->error().to_string();
  EXPECT_EQ(content, "theirs");
  EXPECT_EQ(read_file(cache("p (conflicted copy from laptop).txt")), "mine");
  EXPECT_EQ(engine->state()->ledger.observations.at(RelPath("p.txt")), server_seen("p.txt"));
}

TEST_F(Replay, WhenTheFirstTenNamesAreTakenAFurtherNumberIsUsed) {
  start({.device = "lap/top"});
  put_server("n.txt", "theirs", 1'700'000'000);
  for (unsigned i = 0; i < 10; ++i) put_server(engine::upload::conflict_name("n.txt", "lap_top", i), "taken");
  put_local("n.txt", "mine");
  auto out = play(plan::Save{Observation{6, 1'600'000'000}, RelPath("n.txt"), std::nullopt});
  ASSERT_TRUE(std::holds_alternative<outcome::Diverted>(out.v)) << out.v.index();
  EXPECT_EQ(std::get<outcome::Diverted>(out.v).copy, RelPath("n (conflicted copy from lap_top 11).txt"));
  EXPECT_EQ(read_file(on_server("n (conflicted copy from lap_top 11).txt")), "mine");
}

TEST_F(Replay, ACopyNameTakenOnlyInTheCacheIsSkipped) {
  start();
  put_server("r.txt", "theirs", 1'700'000'000);
  put_local("r (conflicted copy from laptop).txt", "local only");
  put_local("r.txt", "mine");
  auto out = play(plan::Save{Observation{6, 1'600'000'000}, RelPath("r.txt"), std::nullopt});
  ASSERT_TRUE(std::holds_alternative<outcome::Diverted>(out.v));
  EXPECT_EQ(std::get<outcome::Diverted>(out.v).copy, RelPath("r (conflicted copy from laptop 2).txt"));
}

TEST_F(Replay, ACopyTakenMeanwhileIsPreempted) {
  start();
  put_server("p.txt", "theirs", 1'700'000'000);
  put_local("p.txt", "mine");
  server->inject("POST", "/api/files/cat", Fault{.status = 412});
  server->inject("POST", "/api/files/cat", Fault{.status = 412});
  auto out = play(plan::Save{Observation{6, 1'600'000'000}, RelPath("p.txt"), std::nullopt});
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(out.v));
  EXPECT_EQ(std::get<outcome::Failed>(out.v).error.to_string(), "conflict copy was preempted");
  auto t = engine->activity()->snapshot().transfers.at(0);
  EXPECT_EQ(t.state, korvel_core::activity::TransferState(
                         korvel_core::activity::TransferState::Failed{"conflict copy was preempted"}));
}

// When the cache copy cannot take the copy's name, the path keeps our
// content locally: the server's version must not be recorded for it.
TEST_F(Replay, ACacheCopyThatCannotMoveLeavesThePathUnrecorded) {
  start({.relocate_fails = true});
  put_server("m.txt", "theirs", 1'700'000'000);
  put_local("m.txt", "mine");
  const Observation before{5, 1'600'000'000};
  engine->state()->ledger.observe(RelPath("m.txt"), before);
  Capture log;
  engine->record(op::Write{RelPath("m.txt")});
  flush();
  EXPECT_EQ(read_file(on_server("m (conflicted copy from laptop).txt")), "mine");
  bool warned = false;
  for (auto& r : log.records())
    warned |= r.level == Level::Warn && r.message.starts_with("move conflicted copy m.txt -> m (conflicted copy from laptop).txt: ");
  EXPECT_TRUE(warned);
  auto s = engine->state();
  EXPECT_EQ(s->ledger.observations.at(RelPath("m.txt")), before);  // not the server's newer version
  EXPECT_NE(s->ledger.observations.at(RelPath("m.txt")), server_seen("m.txt"));
}

// A conflict met while the file is open for writing makes no copy: the
// bytes may be an edit half done, and the cache file is the writer's. Once
// it is closed, the copy holds what it was left with.
TEST_F(Replay, AConflictOnAFileOpenForWritingWaitsUntilItIsClosed) {
  start();
  put_server("w.txt", "theirs", 1'700'000'000);
  put_local("w.txt", "mine");
  const plan::Save save{Observation{6, 1'600'000'000}, RelPath("w.txt"), std::nullopt};
  const auto writer = engine::fs::Fs(engine).write_opened(RelPath("w.txt"));
  EXPECT_EQ(play(save), engine::play::Outcome(outcome::Deferred{.writers = true}));
  for (const auto& l : lines()) EXPECT_EQ(l.find("conflicted"), std::string::npos) << l;
  EXPECT_EQ(read_file(cache("w.txt")), "mine");
  EXPECT_EQ(read_file(on_server("w.txt")), "theirs");

  write_file(cache("w.txt"), "mine, finished");
  engine::fs::Fs(engine).write_closed(writer);
  auto out = play(save);
  ASSERT_TRUE(std::holds_alternative<outcome::Diverted>(out.v)) << out.v.index();
  const std::string copy = "w (conflicted copy from laptop).txt";
  EXPECT_EQ(read_file(on_server(copy)), "mine, finished");
  EXPECT_EQ(read_file(cache(copy)), "mine, finished");
  EXPECT_FALSE(fs::exists(cache("w.txt")));
}

// The copy that goes up is of the bytes as they were when the conflict was
// met. A write landing while it goes up stays at the path, which keeps its
// old base (its own save then meets the server's version too); the copy is
// recorded with the bytes it was sent with.
TEST_F(Replay, AFileWrittenWhileItsConflictedCopyGoesUpKeepsItsNewContent) {
  start();
  put_server("p.txt", "theirs", 1'700'000'000);
  put_local("p.txt", "mine");
  Pause pause;
  server->inject("POST", "/api/files/cat", Fault{.status = 412});
  server->inject("POST", "/api/files/cat", Fault{.hold = pause.hook()});
  auto running = std::async(std::launch::async, [&] {
    return play(plan::Save{Observation{6, 1'600'000'000}, RelPath("p.txt"), std::nullopt});
  });
  const bool reached = pause.wait_reached();
  write_file(cache("p.txt"), "mine, newer");
  fs::last_write_time(cache("p.txt"), fs::file_time_type::clock::now() + 1s);
  pause.open();
  auto out = running.get();
  ASSERT_TRUE(reached) << "the copy's upload never came";
  ASSERT_TRUE(std::holds_alternative<outcome::Diverted>(out.v)) << out.v.index();
  const auto& diverted = std::get<outcome::Diverted>(out.v);
  const std::string copy = "p (conflicted copy from laptop).txt";
  EXPECT_EQ(diverted.copy, RelPath(copy));
  EXPECT_EQ(read_file(on_server(copy)), "mine");
  EXPECT_EQ(read_file(cache(copy)), "mine");
  EXPECT_EQ(diverted.copy_seen, server_seen(copy));
  EXPECT_EQ(read_file(cache("p.txt")), "mine, newer");
  EXPECT_EQ(diverted.remote_seen, std::nullopt) << "the path's new content is not the server's version";
  EXPECT_EQ(read_file(on_server("p.txt")), "theirs");
}

// A save whose upload the server stored while the answer was lost is
// replayed with the precondition of the version before it (or, for a new
// file, of no version at all) and fails it. The server's file is then
// compared with ours: our own content is settled as saved, anything else is
// a conflict. The large files are told apart by the server's digest, sent as
// a delta first.
TEST_F(Replay, AFailedPreconditionIsAConflictOnlyWhenTheServerHoldsOtherContent) {
  struct Case {
    const char* name;
    bool edit;  // else a new file
    std::string mine;
    std::string theirs;
    std::string base;  // the content last synchronised: a delta is tried
  };
  const std::string small = random_bytes(5000, 10);
  const std::string large = random_bytes(2 * 1024 * 1024, 11);
  std::string large_edited = large;
  large_edited.replace(1'000'000, 5, "HELLO");
  std::string large_other = large_edited;
  large_other[2'000'000] ^= 1;
  std::string small_other = small;
  small_other[4000] ^= 1;
  const Case cases[] = {
      {"an edit, equal", true, small, small, ""},
      {"an edit, different of the same size", true, small, small_other, ""},
      {"an edit, different in size", true, small, small + "x", ""},
      {"a new file, equal", false, small, small, ""},
      {"a new file, different of the same size", false, small, small_other, ""},
      {"a new file, different in size", false, small, small.substr(1), ""},
      {"a large edit sent as a delta, equal", true, large_edited, large_edited, large},
      {"a large edit sent as a delta, different of the same size", true, large_edited, large_other, large},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("f{}.bin", n++);
    put_server(name, c.theirs, 1'700'000'000);
    put_local(name, c.mine);
    std::optional<Observation> known;
    if (c.edit) known = Observation{c.theirs.size() + 1, 1'600'000'000};
    if (!c.base.empty()) synced(name, c.base, 1'600'000'000);
    server->clear_requests();
    Capture log;
    auto out = play(plan::Save{known, RelPath(name), std::nullopt});

    ASSERT_GE(requests().size(), 1u);
    EXPECT_EQ(requests()[0].header("Content-Type") == delta_type, !c.base.empty());
    const bool equal = c.mine == c.theirs;
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(dir / "srv"))
      if (e.path().filename().string().starts_with(fs::path(name).stem().string() + " (conflicted copy"))
        copies.push_back(e.path().filename().string());
    EXPECT_TRUE(read_file(on_server(name)) == c.theirs);
    if (equal) {
      ASSERT_TRUE(std::holds_alternative<outcome::Saved>(out.v)) << out.v.index();
      const auto& saved = std::get<outcome::Saved>(out.v);
      EXPECT_EQ(saved.seen, server_seen(name));
      EXPECT_EQ(saved.signature, engine::upload::signature(
                                     {reinterpret_cast<const std::uint8_t*>(c.mine.data()), c.mine.size()}));
      EXPECT_FALSE(saved.changed);
      EXPECT_TRUE(copies.empty()) << copies.front();
      EXPECT_TRUE(read_file(cache(name)) == c.mine);
      EXPECT_TRUE(log.contains(Level::Info,
                               fmt::format("{} is on the server already ({} bytes)", name, c.mine.size())));
    } else {
      ASSERT_TRUE(std::holds_alternative<outcome::Diverted>(out.v)) << out.v.index();
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_TRUE(read_file(on_server(copies[0])) == c.mine);
      EXPECT_EQ(std::get<outcome::Diverted>(out.v).remote_seen, server_seen(name));
    }
    // The large files are compared by digest: none of them is fetched whole.
    if (!c.base.empty()) {
      std::vector<std::optional<std::string>> accepts;
      for (const auto& r : requests())
        if (r.method == "GET" && r.param("path") == "/" + name) accepts.push_back(r.header("Accept"));
      EXPECT_EQ(accepts, std::vector<std::optional<std::string>>{std::string(delta_type)});
    }
  }
}

// A comparison the server cannot answer now is tried again later, not taken
// for a conflict.
TEST_F(Replay, AComparisonThatFailsIsRetriedRatherThanCalledAConflict) {
  start();
  put_server("r.txt", "mine", 1'700'000'000);
  put_local("r.txt", "mine");
  const plan::Save save{Observation{6, 1'600'000'000}, RelPath("r.txt"), std::nullopt};
  for (const char* method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    server->inject(method, "/api/files/cat", Fault{.status = 503});
    auto out = play(save);
    ASSERT_TRUE(std::holds_alternative<outcome::Failed>(out.v)) << out.v.index();
    EXPECT_FALSE(fs::exists(on_server("r (conflicted copy from laptop).txt")));
  }
  // The file keeps the time it showed here.
  const auto shown = std::chrono::file_clock::to_sys(fs::last_write_time(cache("r.txt")));
  EXPECT_EQ(play(save),
            engine::play::Outcome(outcome::Saved{server_seen("r.txt"), std::nullopt, false, false, shown}));
}

// ---- moves and removals --------------------------------------------------

TEST_F(Replay, AMoveIsSentAndSettledThroughTheScheduler) {
  start();
  put_server("a", "content");
  put_local("b", "content");
  const auto seen = server_seen("a");
  engine->state()->ledger.observe(RelPath("a"), seen);
  Capture log;
  engine->record(op::Move{RelPath("a"), RelPath("b")});
  flush();
  // The source is checked, and the destination, whose version a move may
  // only replace when it is the one known here (none: nothing to replace).
  EXPECT_EQ(lines(), (std::vector<std::string>{"HEAD /api/files/cat?path=%2Fa", "HEAD /api/files/cat?path=%2Fb",
                                               "POST /api/files/mv?from=%2Fa&to=%2Fb"}));
  EXPECT_TRUE(fs::exists(on_server("b")));
  EXPECT_TRUE(log.contains(Level::Info, "moved a -> b"));
  auto s = engine->state();
  EXPECT_EQ(s->ledger.observations.count(RelPath("a")), 0u);
  EXPECT_EQ(s->ledger.observations.at(RelPath("b")), seen);
}

TEST_F(Replay, AMoveWhoseSourceVanishedOrChangedIsLost) {
  start();
  put_local("dest", "x");
  // Vanished: the destination is uploaded afresh.
  auto lost = play(plan::Move{RelPath("gone"), RelPath("dest"), Observation{1, 1}});
  EXPECT_EQ(lost, engine::play::Outcome(outcome::MoveLost{std::nullopt, RelPath("dest"), false}));
  // Changed: the server's file stays where it is, and the log says what
  // was compared.
  put_server("src", "changed");
  Capture log;
  auto changed = play(plan::Move{RelPath("src"), RelPath("nowhere"), Observation{1, 1}});
  EXPECT_EQ(changed, engine::play::Outcome(outcome::MoveLost{server_seen("src"), std::nullopt, true}));
  EXPECT_TRUE(log.contains(Level::Warn, fmt::format("mv src: the server holds 7 bytes of time {}, not the moved 1 bytes of time 1",
                                                     server_seen("src").time)));
  // Changed by an upload of ours that settled after the move was planned,
  // or whose answer was lost: still ours to move.
  put_server("settled", "uploaded here");
  engine->state()->ledger.observe(RelPath("settled"), server_seen("settled"));
  put_server("unanswered", "uploaded here too");
  engine->state()->ledger.sent_recorder(RelPath("unanswered"))(17, sha256_of("uploaded here too"));
  for (const char* name : {"settled", "unanswered"}) {
    SCOPED_TRACE(name);
    const std::string to = std::string(name) + "-moved";
    const auto found = server_seen(name);
    EXPECT_EQ(play(plan::Move{RelPath(name), RelPath(to), Observation{1, 1}}), engine::play::Outcome(outcome::Moved{found}));
    EXPECT_FALSE(fs::exists(on_server(name)));
    EXPECT_TRUE(fs::exists(on_server(to)));
  }
  // The move itself answered not found.
  put_server("raced", "r");
  server->inject("POST", "/api/files/mv", Fault{.status = 404});
  auto raced = play(plan::Move{RelPath("raced"), RelPath("dest"), server_seen("raced")});
  EXPECT_EQ(raced, engine::play::Outcome(outcome::MoveLost{std::nullopt, RelPath("dest"), false}));
  for (auto& r : requests()) EXPECT_TRUE(r.method != "POST" || r.path != "/api/files/mv" || r.param("from") != "/src") << line(r);
  EXPECT_TRUE(fs::exists(on_server("src")));
  // Frozen: nothing sent.
  server->clear_requests();
  auto frozen = engine->freeze({RelPath("x")});
  EXPECT_EQ(play(plan::Move{RelPath("src"), RelPath("x/y"), Observation{1, 1}}), engine::play::Outcome(outcome::Deferred{}));
  EXPECT_TRUE(requests().empty());
}

// A removal that meets the other kind at its name: another client has put
// it there since. The removal is done (what was removed here is gone), and
// what took its place stays, without a request to remove anything.
TEST_F(Replay, ARemovalLeavesWhatTookItsNameAsTheOtherKind) {
  start();
  put_server("n", "seen here");
  engine->state()->ledger.observe(RelPath("n"), server_seen("n"));
  fs::remove(on_server("n"));
  put_server("n/inner", "theirs");
  put_server("d", "theirs");
  server->clear_requests();
  EXPECT_EQ(play(plan::Remove{RelPath("n"), false}), engine::play::Outcome(outcome::Removed{}));
  EXPECT_EQ(play(plan::Remove{RelPath("d"), true}), engine::play::Outcome(outcome::Removed{}));
  EXPECT_EQ(read_file(on_server("n/inner")), "theirs");
  EXPECT_EQ(read_file(on_server("d")), "theirs");
  for (auto& r : requests()) EXPECT_NE(r.path, "/api/files/rm") << line(r);
}

TEST_F(Replay, RemovalsCountWhatIsAlreadyGoneAsDone) {
  start();
  put_server("f", "x");
  put_server("d/inner", "x");
  engine->state()->ledger.observe(RelPath("d/inner"), server_seen("d/inner"));
  Capture log;
  EXPECT_EQ(play(plan::Remove{RelPath("f"), false}), engine::play::Outcome(outcome::Removed{}));
  EXPECT_EQ(play(plan::Remove{RelPath("d"), true}), engine::play::Outcome(outcome::Removed{}));
  EXPECT_FALSE(fs::exists(on_server("f")));
  EXPECT_FALSE(fs::exists(on_server("d")));
  // A file's version is checked before it goes; a folder's content is, and
  // all of it seen here, the folder goes whole.
  EXPECT_EQ(lines(), (std::vector<std::string>{"HEAD /api/files/cat?path=%2Ff", "POST /api/files/rm?path=%2Ff",
                                               "GET /api/files/ls?path=%2Fd%2F", "POST /api/files/rm?path=%2Fd%2F"}));
  // Already gone: the check says so, and nothing is removed or logged.
  server->clear_requests();
  EXPECT_EQ(play(plan::Remove{RelPath("f"), false}), engine::play::Outcome(outcome::Removed{}));
  EXPECT_EQ(lines().size(), 1u);
  // A folder already gone is found so by the look at what it holds, and a
  // look at its name tells that no file took its place.
  server->clear_requests();
  EXPECT_EQ(play(plan::Remove{RelPath("d"), true}), engine::play::Outcome(outcome::Removed{}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET /api/files/ls?path=%2Fd%2F", "HEAD /api/files/cat?path=%2Fd"}));
  // Refused, but gone after all: another client removed it meanwhile.
  fs::create_directories(on_server("d"));
  server->inject("POST", "/api/files/rm", Fault{.status = 500, .hold = [&] { fs::remove_all(on_server("d")); }});
  EXPECT_EQ(play(plan::Remove{RelPath("d"), true}), engine::play::Outcome(outcome::Removed{}));
  EXPECT_TRUE(log.contains(Level::Debug, "rm /d/ failed (api error: unexpected status 500 Internal Server Error) but the target is gone"))
      << [&] { std::string s; for (auto& r : log.records()) s += r.message + "\n"; return s; }();
  // Refused and still there, even as an empty folder.
  fs::create_directories(on_server("e"));
  server->inject("POST", "/api/files/rm", Fault{.status = 500});
  auto failed = play(plan::Remove{RelPath("e"), true});
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(failed.v));
  EXPECT_EQ(std::get<outcome::Failed>(failed.v).error.kind(), IoError::Kind::Other);
}

// A folder's removal takes only what this run saw: a file another client
// made or changed since stays on the server, with the folders it lies in;
// everything else goes, a folder with nothing unseen in it whole.
TEST_F(Replay, AFolderRemovalLeavesWhatWasNeverSeenHere) {
  start();
  for (const char* rel : {"d/seen", "d/sub/seen", "d/sub/changed", "d/clean/seen", "d/clean/deeper/seen"})
    put_server(rel, "x");
  put_server("d/sub/theirs", "made elsewhere");
  fs::create_directories(on_server("d/empty"));
  {
    auto s = engine->state();
    for (const char* rel : {"d/seen", "d/sub/seen", "d/clean/seen", "d/clean/deeper/seen"})
      s->ledger.observe(RelPath(rel), server_seen(rel));
    s->ledger.observe(RelPath("d/sub/changed"), Observation{1, 1});
  }
  Capture log;
  EXPECT_EQ(play(plan::Remove{RelPath("d"), true}), engine::play::Outcome(outcome::Removed{.kept = true}));
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(on_server("")); it != fs::recursive_directory_iterator(); ++it)
    left.push_back(fs::relative(it->path(), on_server("")).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"d", "d/sub", "d/sub/changed", "d/sub/theirs"}));
  EXPECT_TRUE(log.contains(Level::Warn, "rmdir d/: d/sub/theirs changed or appeared on the server since it was seen here, it stays"));
  for (const auto& l : lines()) EXPECT_NE(l, "POST /api/files/rm?path=%2Fd%2F") << "the folder went whole";

  // A report of a change the same second and size counts as unseen too.
  put_server("e/reported", "x");
  engine->state()->ledger.observe(RelPath("e/reported"), server_seen("e/reported"));
  engine->notices().doubt({RelPath("e/reported")});
  EXPECT_EQ(play(plan::Remove{RelPath("e"), true}), engine::play::Outcome(outcome::Removed{.kept = true}));
  EXPECT_TRUE(fs::exists(on_server("e/reported")));
}

TEST_F(Replay, ARemovalIsSettledIntoTheLedgerThroughTheScheduler) {
  start();
  put_server("old", "x");
  engine->state()->ledger.observe(RelPath("old"), server_seen("old"));
  Capture log;
  engine->record(op::Remove{RelPath("old")});
  flush();
  EXPECT_FALSE(fs::exists(on_server("old")));
  EXPECT_TRUE(log.contains(Level::Info, "removed old"));
  EXPECT_EQ(engine->state()->ledger.observations.count(RelPath("old")), 0u);
}

// ---- thumbnails ----------------------------------------------------------

TEST_F(Replay, ThumbnailsAreAskedForUpToTenMebibytes) {
  start();
  put_server("at.jpg", "jpeg bytes");
  put_server("over.jpg", "jpeg bytes");
  put_server("unknown.jpg", "small");
  {
    auto s = engine->state();
    s->ledger.observe(RelPath("at.jpg"), Observation{10 * 1024 * 1024, 1});
    s->ledger.observe(RelPath("over.jpg"), Observation{10 * 1024 * 1024 + 1, 1});
  }
  engine::fs::Fs f(engine);
  Capture log;
  auto thumb = [&](const char* p) {
    auto r = async::runtime::block_on(rt.handle(), f.thumbnail(RelPath(p)));
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  auto at = thumb("at.jpg");
  ASSERT_TRUE(at);
  EXPECT_FALSE(at->empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET /api/files/cat?path=%2Fat.jpg&thumbnail=true"}));
  server->clear_requests();
  auto over = thumb("over.jpg");
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(log.contains(Level::Debug, "thumbnail skipped for over.jpg: file exceeds 10 MiB"));
  auto unknown = thumb("unknown.jpg");
  EXPECT_TRUE(unknown);
  EXPECT_EQ(lines(), (std::vector<std::string>{"HEAD /api/files/cat?path=%2Funknown.jpg",
                                               "GET /api/files/cat?path=%2Funknown.jpg&thumbnail=true"}));
  auto missing = thumb("missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<korvel_core::remote::error::NotFound>());
}

}  // namespace
