// The adapter's construction over a data folder, its deletion flush task on
// the runtime, and the listing side of the remote change watch.

#include "korvel_linux/adapter/adapter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "engine/play/play.hpp"
#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/changes.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/watch.hpp"
#include "korvel_core/log.hpp"
#include "support/adapter_fixture.hpp"
#include "support/eventually.hpp"
#include "support/privileges.hpp"

namespace korvel_test {
namespace {

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
namespace log = korvel_core::log;
using korvel_core::path::RelPath;
using korvel_linux::adapter::SharedDeletes;
using namespace std::chrono_literals;

// The engine's own task bodies, telling when the engine that owns them ends.
class TrackedWork final : public engine::work::Work {
 public:
  explicit TrackedWork(std::shared_ptr<std::atomic<bool>> gone) : inner_(engine::work::engine_work()), gone_(gone) {}
  ~TrackedWork() override { *gone_ = true; }
  async::runtime::Task<engine::play::Outcome> replay(std::shared_ptr<engine::Engine> e, korvel_core::model::Plan plan,
                                                      engine::ledger::Seq seq) override {
    return inner_->replay(std::move(e), std::move(plan), seq);
  }
  async::runtime::Task<void> stream(std::shared_ptr<engine::Engine> e, engine::scheduler::Stream request) override {
    return inner_->stream(std::move(e), std::move(request));
  }
  async::runtime::Task<void> sweep(std::shared_ptr<engine::Engine> e) override { return inner_->sweep(std::move(e)); }

 private:
  std::unique_ptr<engine::work::Work> inner_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

std::size_t count(const log::Capture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) n += r.message == message;
  return n;
}

// Queues a folder deletion as the mount's rmdir does.
void queue_deletion(SharedDeletes& deletes, const std::string& dir) {
  auto guard = deletes.lock->lock();
  ASSERT_TRUE(deletes.queue.push(RelPath(dir)));
  deletes.queue.touch();
}

class AdapterTest : public AdapterFixture {};

TEST_F(AdapterTest, MakeOpensEveryStoreOfTheDataFolder) {
  std::filesystem::create_directories(data_path());
  write_file(data_path() / "xattr.json", R"({"notes.txt":{"user.comment":[111,107]}})");
  write_file(data_path() / "rmdir.json", R"(["gone","a/b"])");
  put("gone/x", "1");
  put("a/b/y", "2");
  manual = std::make_shared<async::clock::ManualClock>();  // the queue stays queued

  auto& a = start();
  struct stat st {};
  ASSERT_EQ(::stat(cache_path("").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(a.engine()->local().cache_root(), data_path() / "cache");
  EXPECT_EQ(a.engine()->local().ledger_path(), data_path() / "korvel.db");
  EXPECT_EQ(a.tree().cache_root(), a.engine()->local().cache_root());
  EXPECT_EQ(a.xattr().get(RelPath("notes.txt"), "user.comment"), "ok");
  EXPECT_EQ(a.handles().open(RelPath("notes.txt"), nullptr, false), 1u);
  EXPECT_EQ(a.deletes()->queue.dirs(), (std::set<RelPath>{RelPath("a/b"), RelPath("gone")}));

  // The queued folders are hidden at once, through the listing cache the
  // engine's copy of the tree shares with the adapter's.
  auto root = a.tree().listings().entry(RelPath());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->tombstones, (korvel_linux::adapter::MetadataEntry::Tombstones{{"gone", true}}));
  auto ab = a.tree().listings().entry(RelPath("a"));
  ASSERT_TRUE(ab);
  EXPECT_TRUE(ab->tombstones.contains("b"));
  auto listed = fs().ls(RelPath());
  ASSERT_TRUE(listed) << listed.error().to_string();
  for (const auto& f : *listed) EXPECT_NE(f.name, "gone");
}

TEST_F(AdapterTest, MakePrunesCopiesThatNothingKeeps) {
  // The ledger of an earlier run, which vouches for the cache.
  start();
  stop();
  std::filesystem::create_directories(cache_path("old"));
  write_file(cache_path("old/stale.txt"), "stale");
  write_file(cache_path("top.txt"), "stale");
  start();
  EXPECT_FALSE(std::filesystem::exists(cache_path("old/stale.txt")));
  EXPECT_FALSE(std::filesystem::exists(cache_path("top.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(cache_path("")));
  for (const auto& e : std::filesystem::directory_iterator(data_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("cache.")) << e.path();
}

TEST_F(AdapterTest, CacheFolderRemadeAfterAnUnreadableLedgerIsOwnerOnlyToo) {
  std::filesystem::create_directories(cache_path(""));
  write_file(cache_path("private.txt"), "kept aside, not pruned");
  write_file(data_path() / "korvel.db", std::string(4096, 'x'));
  start();
  std::filesystem::path aside;
  for (const auto& e : std::filesystem::directory_iterator(data_path())) {
    if (e.path().filename().string().starts_with("cache.unreadable-")) aside = e.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_file(aside / "private.txt"), "kept aside, not pruned");
  struct stat st {};
  ASSERT_EQ(::stat(cache_path("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AdapterTest, FailedEvictionLeavesNothingRunning) {
  // The ledger of an earlier run, so that the cache is pruned.
  start();
  stop();
  // A folder whose entries this thread, without root's override, may not
  // remove: pruning it fails.
  std::filesystem::create_directories(cache_path("locked"));
  write_file(cache_path("locked/f"), "x");
  ::chmod(cache_path("locked").c_str(), 0555);
  write_file(data_path() / "rmdir.json", R"(["queued"])");
  put("queued/x", "1");

  auto gone = std::make_shared<std::atomic<bool>>(false);
  engine::Options options;
  options.work = std::make_unique<TrackedWork>(gone);
  korvel_core::Expected<std::shared_ptr<korvel_linux::adapter::Adapter>, korvel_core::IoError> made =
      korvel_core::unexpected(korvel_core::IoError::os(EINVAL));
  {
    WithoutPrivileges unprivileged;
    made = korvel_linux::adapter::Adapter::make(rt.handle(), remote, data_path(), std::move(options));
  }
  ::chmod(cache_path("locked").c_str(), 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), EACCES);
  // The engine went with the adapter, and no flush task hands the queue on.
  EXPECT_TRUE(eventually([&] { return gone->load(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_file(data_path() / "rmdir.json"), R"(["queued"])");
  EXPECT_TRUE(std::filesystem::exists(server_path("queued/x")));
}

TEST_F(AdapterTest, FlushTaskJournalsAQueuedFolderOnceAfterTheQuietPeriod) {
  manual = std::make_shared<async::clock::ManualClock>();
  log::Capture capture;
  auto& a = start();
  queue_deletion(*a.deletes(), "a");
  // The task looks every 100 ms, but the clock has not moved: no quiet yet.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(count(capture, "journaled rmdir a/"), 0u);
  EXPECT_EQ(read_file(data_path() / "rmdir.json"), R"(["a"])");

  manual->advance(60ms);
  queue_deletion(*a.deletes(), "b");  // a new delete starts the quiet period again
  manual->advance(60ms);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(count(capture, "journaled rmdir a/"), 0u);

  manual->advance(50ms);
  // One flush journals both, then empties the file.
  ASSERT_TRUE(eventually([&] { return read_file(data_path() / "rmdir.json") == "[]"; }));
  EXPECT_EQ(count(capture, "journaled rmdir a/"), 1u);
  EXPECT_EQ(count(capture, "journaled rmdir b/"), 1u);
  // Later looks find the queue empty and journal nothing again.
  manual->advance(1s);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(count(capture, "journaled rmdir a/"), 1u);
  auto guard = a.deletes()->lock->lock();
  EXPECT_TRUE(a.deletes()->queue.dirs().empty());
}

TEST_F(AdapterTest, QueueLeftByTheLastRunIsRemovedOnTheServerAfterARestart) {
  put("old/x", "1");
  put("kept.txt", "k");
  // The last run saw what the folder held before it was removed.
  start();
  ASSERT_TRUE(fs().ls(RelPath("old")));
  stop();
  write_file(data_path() / "rmdir.json", R"(["old"])");
  start();
  // Hidden before anything reached the server.
  auto listed = fs().ls(RelPath());
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "kept.txt");

  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(server_path("old")); }));
  EXPECT_TRUE(eventually([&] { return read_file(data_path() / "rmdir.json") == "[]"; }));
  EXPECT_TRUE(std::filesystem::exists(server_path("kept.txt")));
}

TEST_F(AdapterTest, FlushTaskEndsWithTheEngineAndLeavesTheQueueFile) {
  manual = std::make_shared<async::clock::ManualClock>();
  auto& a = start();
  std::shared_ptr<SharedDeletes> deletes = a.deletes();
  queue_deletion(*deletes, "a");
  // This test's share, the adapter's and the flush task's.
  EXPECT_EQ(deletes.use_count(), 3);
  stop();
  manual->advance(1s);  // quiet now, but nobody is left to journal
  EXPECT_TRUE(eventually([&] { return deletes.use_count() == 1; }));
  EXPECT_EQ(read_file(data_path() / "rmdir.json"), R"(["a"])");
}

TEST_F(AdapterTest, PinAttributeKeepsAFolderOfflineThroughTheEngine) {
  put("docs/a.txt", "aaa");
  put("docs/sub/b.txt", "bbb");
  put("other.txt", "o");
  auto& a = start();
  auto attributes = a.attributes();
  EXPECT_EQ(attributes.set(RelPath("docs"), "user.pin", "always", 0), 0);
  EXPECT_TRUE(a.pins().pinned(RelPath("docs/sub/b.txt")));
  EXPECT_EQ(attributes.get(RelPath("docs/sub/b.txt"), "user.pin"), "always");
  EXPECT_EQ(attributes.get(RelPath("other.txt"), "user.pin"), std::nullopt);
  // The sweep the pin asked for brings the folder's files into the cache.
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::exists(cache_path("docs/a.txt")) && std::filesystem::exists(cache_path("docs/sub/b.txt"));
  }));
  EXPECT_EQ(read_file(cache_path("docs/sub/b.txt")), "bbb");
  EXPECT_EQ(a.xattr().list(RelPath("docs")), "");  // never stored

  EXPECT_EQ(attributes.set(RelPath("docs"), "user.pin", "auto", 0), 0);
  EXPECT_FALSE(a.pins().pinned(RelPath("docs/a.txt")));
  EXPECT_EQ(attributes.get(RelPath("docs/a.txt"), "user.pin"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(cache_path("docs/a.txt")));
}

TEST_F(AdapterTest, WatchCallbackExpiresTheAffectedListingsBeforeHandingTheBatchOn) {
  manual = std::make_shared<async::clock::ManualClock>();
  put("docs/a.txt", "a");
  put("other/b.txt", "b");
  auto& a = start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  ASSERT_TRUE(fs().ls(RelPath("other")));
  ASSERT_TRUE(fs().ls(RelPath()));
  auto& listings = a.tree().listings();
  const auto docs_before = *listings.entry(RelPath("docs"));
  const auto other_before = *listings.entry(RelPath("other"));

  std::vector<std::uint64_t> generations_seen;
  std::size_t batches = 0;
  auto callback = a.watch([&](engine::RemoteChanges changes) {
    // The listing cache has been dealt with before the kernel's turn.
    generations_seen.push_back(listings.entry(RelPath("docs"))->generation);
    batches += changes.size();
  });
  engine::RemoteChanges changes;
  changes.dirs.insert(RelPath("docs"));
  changes.paths.insert(RelPath("docs/a.txt"));
  callback(changes);

  EXPECT_EQ(batches, 1u);
  ASSERT_EQ(generations_seen.size(), 1u);
  EXPECT_EQ(generations_seen[0], docs_before.generation + 1);
  const auto docs = *listings.entry(RelPath("docs"));
  EXPECT_TRUE(docs.listing);  // kept for offline use
  EXPECT_FALSE(docs.fresh(manual->now()));
  const auto other = *listings.entry(RelPath("other"));
  EXPECT_EQ(other.generation, other_before.generation);
  EXPECT_TRUE(other.fresh(manual->now()));

  // The next listing of the changed folder asks the server; the other not.
  const auto asked = requests("GET", "/api/files/ls");
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  ASSERT_TRUE(fs().ls(RelPath("other")));
  EXPECT_EQ(requests("GET", "/api/files/ls"), asked + 1);
}

TEST_F(AdapterTest, ServerChangeShowsInTheNextListingWithoutWaitingForExpiry) {
  manual = std::make_shared<async::clock::ManualClock>();  // listings never age
  put("docs/a.txt", "a");
  auto& a = start();
  auto first = fs().ls(RelPath("docs"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);

  std::atomic<int> handed{0};
  engine::Watch watch(rt.handle(), remote, a.watch([&](engine::RemoteChanges) { ++handed; }));
  ASSERT_TRUE(eventually([&] { return server->open_streams() == 1; }));
  put("docs/new.txt", "another client's file");
  ASSERT_TRUE(eventually([&] { return handed.load() > 0; }));
  auto second = fs().ls(RelPath("docs"));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[1].name, "new.txt");
  EXPECT_EQ((*second)[1].size, 21u);
}

}  // namespace
}  // namespace korvel_test
