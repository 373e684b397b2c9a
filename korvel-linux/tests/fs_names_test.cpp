// The adapter's namespace changes over a real cache folder and the test
// server: what each change journals, what it does to the cache copies, the
// listings and the queued folder deletions, and what the server holds once
// the engine has replayed it.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/state/state.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/adapter/io_hook.hpp"
#include "support/adapter_fixture.hpp"
#include "support/eventually.hpp"
#include "support/journal.hpp"
#include "support/pause.hpp"
#include "support/run_once_at.hpp"

namespace korvel_test {
namespace {

namespace stdfs = std::filesystem;
namespace log = korvel_core::log;
using korvel_core::Expected;
using korvel_core::IoError;
using korvel_core::engine::scheduler::UploadStatus;
using korvel_core::path::RelPath;
using korvel_linux::adapter::fs::Fs;
using namespace std::chrono_literals;

// A folder as "a.txt=A, d/, d/x=1": every entry below it in path order,
// folders with a trailing "/", files with their content.
std::string tree_of(const stdfs::path& root) {
  std::vector<std::string> lines;
  if (!stdfs::exists(root)) return "";
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::string rel = stdfs::relative(e.path(), root).generic_string();
    // Download part files and the like are not content.
    if (rel.find(".part") != std::string::npos) continue;
    lines.push_back(e.is_directory() ? rel + "/" : rel + "=" + read_file(e.path()));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : ", ") + l;
  return out;
}

class FsNamesTest : public AdapterFixture {
 protected:
  // The adapter with a hand-driven clock: nothing is replayed, and no queued
  // folder deletion handed on, before the test says so.
  korvel_linux::adapter::Adapter& begin() {
    manual = std::make_shared<korvel_core::async::clock::ManualClock>();
    return start();
  }
  Fs names(std::chrono::steady_clock::duration flush_limit = Fs::create_flush_limit) const {
    return Fs(adapter, flush_limit);
  }
  std::string pending() const { return pending_text(*adapter->engine()->state()); }
  std::string plans() const { return plans_text(*adapter->engine()->state()); }
  std::string queue_file() const {
    auto p = data_path() / "rmdir.json";
    return stdfs::exists(p) ? read_file(p) : "(none)";
  }
  std::string server_tree() const { return tree_of(dir.path() / "server"); }
  std::string cache_tree() const { return tree_of(cache_path("")); }
  // Downloads the server's file into the cache, as a read would.
  void hydrate(const std::string& rel) {
    const auto& engine = adapter->engine();
    auto done = engine->block_on(korvel_core::engine::cache::Cache(engine).hydrate(RelPath(rel)));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  void list(const std::string& dir) {
    auto listed = names().ls(RelPath(dir));
    ASSERT_TRUE(listed) << listed.error().to_string();
  }
  bool queue_empty() const {
    auto guard = adapter->deletes()->lock->lock();
    return adapter->deletes()->queue.dirs().empty();
  }
  UploadStatus status() const { return adapter->engine()->scheduler().status().get(); }
  // Lets the quiet period of the folder deletions pass and the engine
  // replay everything pending.
  void replay() {
    advance(1s);
    ASSERT_TRUE(eventually([&] { return queue_empty(); }));
    const auto& engine = adapter->engine();
    ASSERT_TRUE(engine->block_on(engine->scheduler().flush(60s)));
    EXPECT_TRUE(eventually([&] { return status() == UploadStatus::Idle; })) << plans();
  }
};

std::string error_text(const Expected<void, IoError>& r) { return r ? "ok" : r.error().to_string(); }

// One namespace change from the state `server` (entries ending in "/" are
// folders) with `cached` downloaded first.
struct Change {
  const char* name;
  std::vector<std::string> server;
  std::vector<std::string> cached;
  std::function<Expected<void, IoError>(const Fs&)> op;
  const char* journal;        // pending operations right after
  const char* queue;          // rmdir.json right after
  const char* cache;          // the cache folder right after
  const char* server_at_once; // the server right after
  const char* server_after;   // the server once the engine has replayed everything
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ChangeTest : public FsNamesTest, public ::testing::WithParamInterface<Change> {};

TEST_P(ChangeTest, JournalsAndReachesTheServer) {
  const Change& c = GetParam();
  for (const auto& entry : c.server) {
    if (entry.ends_with("/")) {
      stdfs::create_directories(server_path(entry));
    } else {
      auto eq = entry.find('=');
      put(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  begin();
  list("");
  for (const auto& rel : c.cached) hydrate(rel);

  auto done = c.op(names());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(pending(), c.journal);
  EXPECT_EQ(queue_file(), c.queue);
  EXPECT_EQ(cache_tree(), c.cache);
  EXPECT_EQ(server_tree(), c.server_at_once);

  replay();
  EXPECT_EQ(server_tree(), c.server_after);
}

INSTANTIATE_TEST_SUITE_P(
    Fs, ChangeTest,
    ::testing::Values(
        Change{"Create", {"old.txt=O"}, {}, [](const Fs& fs) { return fs.create(RelPath("new.txt")); },
               "c new.txt", "(none)", "new.txt=", "old.txt=O", "new.txt=, old.txt=O"},
        Change{"CreateInAFolderMadeLocally", {}, {},
               [](const Fs& fs) {
                 auto made = fs.mkdir(RelPath("d"));
                 return made ? fs.create(RelPath("d/new.txt")) : made;
               },
               "c d/new.txt", "(none)", "d/, d/new.txt=", "d/", "d/, d/new.txt="},
        Change{"Mkdir", {}, {}, [](const Fs& fs) { return fs.mkdir(RelPath("d")); }, "", "(none)", "", "d/", "d/"},
        Change{"Unlink", {"f.txt=F", "g.txt=G"}, {"f.txt"},
               [](const Fs& fs) { return fs.delete_(RelPath("f.txt"), false); }, "rm f.txt", "(none)", "",
               "f.txt=F, g.txt=G", "g.txt=G"},
        Change{"RmdirOfAnEmptyFolder", {"e/", "g.txt=G"}, {}, [](const Fs& fs) { return fs.rmdir(RelPath("e")); },
               "", R"(["e"])", "", "e/, g.txt=G", "g.txt=G"},
        Change{"RenameOfAFile", {"a.txt=A"}, {"a.txt"},
               [](const Fs& fs) { return fs.rename(RelPath("a.txt"), RelPath("b.txt")); }, "mv a.txt->b.txt",
               "(none)", "b.txt=A", "a.txt=A", "b.txt=A"},
        Change{"RenameOfAFileWithoutACopy", {"a.txt=A"}, {},
               [](const Fs& fs) { return fs.rename(RelPath("a.txt"), RelPath("b.txt")); }, "mv a.txt->b.txt",
               "(none)", "", "a.txt=A", "b.txt=A"},
        Change{"RenameOfAFolder", {"d/x=1", "d/y=2"}, {"d/x"},
               [](const Fs& fs) { return fs.rename(RelPath("d"), RelPath("e")); }, "", "(none)", "e/, e/x=1",
               "e/, e/x=1, e/y=2", "e/, e/x=1, e/y=2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FsNamesTest, MkdirReportsTheServersRefusalByKind) {
  put("f.txt", "F");
  begin();
  auto missing = names().mkdir(RelPath("no/such"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  auto twice = names().mkdir(RelPath("f.txt"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code(), EIO);
  EXPECT_EQ(server_tree(), "f.txt=F");
}

TEST_F(FsNamesTest, DeleteOfTheRootIsBusyAndChangesNothing) {
  put("f.txt", "F");
  begin();
  list("");
  hydrate("f.txt");
  for (bool dir : {true, false}) {
    auto r = names().delete_(RelPath(), dir);
    ASSERT_FALSE(r) << "dir=" << dir;
    EXPECT_EQ(r.error().code(), EBUSY);
  }
  EXPECT_EQ(queue_file(), "(none)");
  EXPECT_EQ(pending(), "");
  EXPECT_EQ(cache_tree(), "f.txt=F");
  EXPECT_TRUE(adapter->tree().listings().entry(RelPath())->tombstones.empty());
}

TEST_F(FsNamesTest, RmdirRefusesAFolderWithChildrenAndQueuesOneTheServerLacks) {
  put("full/x", "1");
  begin();
  ASSERT_TRUE(names().mkdir(RelPath("fresh")));
  ASSERT_TRUE(names().create(RelPath("fresh/unsent.txt")));
  list("");

  // Children on the server, and a child only the journal knows of.
  for (const char* dir : {"full", "fresh"}) {
    auto r = names().rmdir(RelPath(dir));
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().code(), ENOTEMPTY) << dir;
  }
  EXPECT_EQ(queue_file(), "(none)");
  EXPECT_EQ(cache_tree(), "fresh/, fresh/unsent.txt=");

  ASSERT_TRUE(names().rmdir(RelPath("ghost")));
  EXPECT_EQ(queue_file(), R"(["ghost"])");
  EXPECT_EQ(adapter->tree().listings().tombstone(RelPath(), "ghost"), true);
}

// A deleted name stays out of listings while the server still lists it, and
// its tombstone goes once a fetched listing no longer has it.
TEST_F(FsNamesTest, TombstoneHidesADeletedNameUntilTheServerDropsIt) {
  put("f.txt", "F");
  put("g.txt", "G");
  begin();
  list("");
  // The server refuses the removal for now.
  for (int i = 0; i < 5; ++i) server->inject("POST", "/api/files/rm", Fault{.status = 403});
  ASSERT_TRUE(names().delete_(RelPath("f.txt"), false));
  auto names_listed = [&] {
    auto listed = names().ls(RelPath());
    EXPECT_TRUE(listed);
    std::string out;
    if (listed)
      for (const auto& f : *listed) out += f.name + " ";
    return out;
  };
  EXPECT_EQ(names_listed(), "g.txt ");

  // Listings fetched while the server still has the file keep hiding it.
  advance(1s);  // the removal is replayed, and refused
  ASSERT_TRUE(eventually([&] { return status() == UploadStatus::Blocked; }));
  advance(10s);  // neither the fetch nor the delete keeps the stored listing fresh
  const auto fetched = requests("GET", "/api/files/ls");
  EXPECT_EQ(names_listed(), "g.txt ");
  EXPECT_EQ(requests("GET", "/api/files/ls"), fetched + 1);
  EXPECT_TRUE(stdfs::exists(server_path("f.txt")));
  EXPECT_EQ(adapter->tree().listings().tombstone(RelPath(), "f.txt"), false);

  // Gone on the server (another client removed it), and the removal, due
  // again, is done: a listing fetched after that shows the server no longer
  // has the name. (The removal's end leaves a tombstone of its own for the
  // listings under way; a listing fetched before it ends would not clear
  // that one.)
  stdfs::remove(server_path("f.txt"));
  server->clear_faults();
  ASSERT_TRUE(eventually([&] {
    advance(10s);
    return adapter->engine()->pending() == 0;
  }));
  EXPECT_EQ(names_listed(), "g.txt ");
  EXPECT_EQ(adapter->tree().listings().tombstone(RelPath(), "f.txt"), std::nullopt);
}

TEST_F(FsNamesTest, PrepareCreateWithNothingQueuedOrReplacedNeitherJournalsNorWaits) {
  put("f.txt", "F");
  put("slow.txt", "S");
  begin();
  list("");
  // Work the server keeps refusing: any wait for the journal would end in
  // EAGAIN.
  for (int i = 0; i < 5; ++i) server->inject("POST", "/api/files/rm", Fault{.status = 403});
  ASSERT_TRUE(names().delete_(RelPath("slow.txt"), false));
  advance(1s);
  ASSERT_TRUE(eventually([&] { return status() == UploadStatus::Blocked; }));

  // A file of the same name deleted locally does not count as replaced.
  ASSERT_TRUE(names().delete_(RelPath("f.txt"), false));
  ASSERT_EQ(adapter->tree().listings().tombstone(RelPath(), "f.txt"), false);
  auto quick = names(10ms);
  EXPECT_EQ(error_text(quick.create(RelPath("f.txt"))), "ok");
  EXPECT_EQ(error_text(quick.create(RelPath("other.txt"))), "ok");
  EXPECT_EQ(adapter->tree().listings().tombstone(RelPath(), "f.txt"), std::nullopt);
  EXPECT_EQ(queue_file(), "(none)");
  EXPECT_EQ(cache_tree(), "f.txt=, other.txt=");
}

// A creation inside, or in place of, a folder whose deletion is queued:
// the whole queue is journaled first, and the creation waits for the
// journal's work of that folder to reach the server, not for anything
// else; work of the folder still pending makes it fail with EAGAIN.
TEST_F(FsNamesTest, CreationUnderAQueuedDeletionWaitsForTheJournal) {
  put("d/x", "1");
  stdfs::create_directories(server_path("other"));
  begin();
  log::Capture capture;
  list("");
  list("d");
  // A new file elsewhere, whose upload the server holds until the end.
  Pause held;
  struct Opened {
    Pause& pause;
    ~Opened() { pause.open(); }
  } opened{held};
  server->inject("POST", "/api/files/cat", Fault{.hold = held.hook()});
  ASSERT_TRUE(names().create(RelPath("elsewhere.txt")));
  ASSERT_TRUE(names().delete_(RelPath("d/x"), false));
  ASSERT_TRUE(names().rmdir(RelPath("d")));
  ASSERT_TRUE(names().rmdir(RelPath("other")));  // unrelated, journaled all the same
  ASSERT_EQ(queue_file(), R"(["d","other"])");

  // The server takes its time over the removals: far longer than the
  // creation below waits.
  server->inject("POST", "/api/files/rm", Fault{.delay = 5s});
  server->inject("POST", "/api/files/rm", Fault{.delay = 5s});
  auto quick = names(50ms);
  auto refused = quick.create(RelPath("d/new.txt"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), EAGAIN);
  EXPECT_TRUE(capture.contains(log::Level::Info, "journaled rmdir d/"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "journaled rmdir other/"));
  EXPECT_EQ(queue_file(), "[]");
  EXPECT_TRUE(queue_empty());
  EXPECT_EQ(plans(), "save elsewhere.txt (new), rmdir d, rmdir other");
  EXPECT_EQ(pending(), "");
  EXPECT_EQ(cache_tree(), "elsewhere.txt=");

  // In place of the deleted folder, waiting long enough: for its removal,
  // while the upload elsewhere is still held.
  ASSERT_TRUE(held.wait_reached());
  auto made = names().mkdir(RelPath("d"));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(stdfs::is_directory(server_path("d")));
  EXPECT_FALSE(stdfs::exists(server_path("d/x")));
  EXPECT_FALSE(stdfs::exists(server_path("elsewhere.txt")));
  EXPECT_EQ(plans().find("rmdir d"), std::string::npos) << plans();
  EXPECT_NE(plans().find("save elsewhere.txt"), std::string::npos) << plans();
  EXPECT_EQ(adapter->tree().listings().tombstone(RelPath(), "d"), std::nullopt);
  auto listed = names().ls(RelPath());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().name, "d");
  EXPECT_TRUE(listed->front().is_dir);

  held.open();
  replay();
  EXPECT_EQ(server_tree(), "d/, elsewhere.txt=");
}

// Renames onto a name that exists: the target's old cache copy never
// outlives the rename, and a folder takes the place of an empty folder only.
TEST_F(FsNamesTest, RenameOverAnExistingFile) {
  put("a.txt", "A");
  put("b.txt", "old B");
  put("c.txt", "C");
  put("d.txt", "old D");
  begin();
  list("");
  hydrate("a.txt");
  hydrate("b.txt");
  hydrate("d.txt");

  // The names the cache folder saw removed: a copy moved over another
  // takes its place in one step, so that an upload of the target opening it
  // meanwhile finds the old copy or the new one, never nothing.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, cache_path("").c_str(), IN_DELETE), 0);
  auto removed = [&] {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        names.emplace_back(reinterpret_cast<inotify_event*>(p)->name);
    return names;
  };

  ASSERT_TRUE(names().rename(RelPath("a.txt"), RelPath("b.txt")));
  EXPECT_EQ(removed(), std::vector<std::string>{});
  // The source has no copy: the target's old one must go all the same, or
  // it would be served as the renamed file.
  ASSERT_TRUE(names().rename(RelPath("c.txt"), RelPath("d.txt")));
  EXPECT_EQ(removed(), std::vector<std::string>{"d.txt"});
  ::close(watch);
  EXPECT_EQ(cache_tree(), "b.txt=A");
  EXPECT_EQ(pending(), "mv a.txt->b.txt, mv c.txt->d.txt");

  replay();
  EXPECT_EQ(server_tree(), "b.txt=A, d.txt=C");
}

// Runs a body once at the adapter's pause point while it lives.
using PauseAt = RunOnceAt<&korvel_linux::adapter::fs::io_hook::set>;

// rsync's way: a new file written under a temporary name, then renamed onto
// its own. The move is journaled before the copy follows it, and a step that
// plans and replays it in that moment (a busy journal's deadline is often
// past) must not take the file for moved away: its upload would be dropped,
// and the copy that lands next would be sent by nothing and pruned at the
// next start.
TEST_F(FsNamesTest, AFileRenamedWhileItsMoveIsReplayedStillGoesUp) {
  begin();
  const RelPath temporary(".f.Xa3k9Q"), name("f");
  ASSERT_TRUE(names().create(temporary));
  const std::string content = "written by rsync";
  ASSERT_TRUE(names().write(0, temporary, 0, std::vector<std::uint8_t>(content.begin(), content.end())));
  {
    const auto& engine = adapter->engine();
    PauseAt pause([&](const RelPath&) { (void)engine->block_on(engine->scheduler().flush(500ms)); });
    ASSERT_TRUE(names().rename(temporary, name));
  }
  EXPECT_EQ(cache_tree(), "f=" + content);
  replay();
  EXPECT_EQ(server_tree(), "f=" + content);
  EXPECT_EQ(plans(), "");
  EXPECT_EQ(pending(), "");
}

TEST_F(FsNamesTest, RenameOfAFolderOverAFolder) {
  put("src/x", "1");
  put("full/y", "2");
  stdfs::create_directories(server_path("empty"));
  stdfs::create_directories(server_path("pending"));
  begin();
  list("");
  hydrate("src/x");
  hydrate("full/y");
  // Empty on the server, but holding a file not sent yet.
  ASSERT_TRUE(names().create(RelPath("pending/unsent.txt")));

  for (const char* target : {"full", "pending"}) {
    auto r = names().rename(RelPath("src"), RelPath(target));
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().code(), ENOTEMPTY) << target;
  }
  EXPECT_EQ(cache_tree(), "full/, full/y=2, pending/, pending/unsent.txt=, src/, src/x=1");
  EXPECT_EQ(server_tree(), "empty/, full/, full/y=2, pending/, src/, src/x=1");
  EXPECT_EQ(pending(), "c pending/unsent.txt");

  ASSERT_TRUE(names().rename(RelPath("src"), RelPath("empty")));
  EXPECT_EQ(cache_tree(), "empty/, empty/x=1, full/, full/y=2, pending/, pending/unsent.txt=");
  // The folder rename waits for the work on its own two folders only: the
  // file not sent yet elsewhere goes out in its own time, if not already.
  replay();
  EXPECT_EQ(server_tree(), "empty/, empty/x=1, full/, full/y=2, pending/, pending/unsent.txt=");
  EXPECT_EQ(pending(), "");
}

// Listings stored under either name of a renamed folder are of another
// folder now: the empty folder it replaced, or itself before a file left it.
TEST_F(FsNamesTest, ARenamedFolderIsListedAsItIsNowUnderBothNames) {
  put("src/x", "1");
  put("src/y", "2");
  stdfs::create_directories(server_path("empty"));
  begin();
  for (const char* dir : {"", "src", "empty"}) list(dir);  // fresh for good: the clock stands still
  auto listed_names = [&](const char* dir) {
    std::vector<std::string> out;
    auto listed = names().ls(RelPath(dir));
    if (!listed) return std::vector<std::string>{listed.error().to_string()};
    for (const auto& e : *listed) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };

  ASSERT_TRUE(names().rename(RelPath("src"), RelPath("empty")));
  EXPECT_EQ(listed_names("empty"), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(names().delete_(RelPath("empty/x"), false));
  replay();
  ASSERT_TRUE(names().rename(RelPath("empty"), RelPath("src")));
  EXPECT_EQ(listed_names("src"), std::vector<std::string>{"y"});
  EXPECT_EQ(server_tree(), "src/, src/y=2");
}

// A folder that the stored listing does not show yet (made on the server
// since that listing was fetched) is still renamed as a folder: on the
// server at once, never journaled as a file move.
TEST_F(FsNamesTest, RenameLooksUpTheKindOfAPathTheListingMisses) {
  put("f.txt", "F");
  begin();
  list("");  // fresh for good: the clock stands still
  put("late/x", "1");
  put("late.txt", "L");
  auto seen = names().attr(RelPath("late"));
  ASSERT_TRUE(seen);
  ASSERT_FALSE(*seen) << "the stored listing should not show it";

  ASSERT_TRUE(names().rename(RelPath("late"), RelPath("moved")));
  EXPECT_EQ(pending(), "");
  EXPECT_EQ(server_tree(), "f.txt=F, late.txt=L, moved/, moved/x=1");

  // A file missed the same way is journaled as a file move.
  ASSERT_TRUE(names().rename(RelPath("late.txt"), RelPath("moved.txt")));
  EXPECT_EQ(pending(), "mv late.txt->moved.txt");

  // Known nowhere: nothing to rename.
  auto nothing = names().rename(RelPath("nothing"), RelPath("else"));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code(), ENOENT);
  EXPECT_EQ(pending(), "mv late.txt->moved.txt");

  replay();
  EXPECT_EQ(server_tree(), "f.txt=F, moved.txt=L, moved/, moved/x=1");
}

}  // namespace
}  // namespace korvel_test

namespace korvel_test {
namespace {

// The cache folder lies deeper than the mount point: a name the mount takes
// can still be too long for its cache copy. It is refused before anything is
// journaled, so nothing is replayed (and failed) for ever.
TEST_F(FsNamesTest, ANameTooLongForTheCacheFolderIsRefusedAndNeverJournaled) {
  begin();
  std::string deep;
  while (cache_path(deep).native().size() < PATH_MAX) deep += (deep.empty() ? "" : "/") + std::string(200, 'd');
  const RelPath too_long(deep + "/file");
  const RelPath fits("short");
  struct Case {
    const char* name;
    std::function<Expected<void, IoError>()> op;
  };
  const Case cases[] = {
      {"create", [&] { return names().create(too_long); }},
      {"rename onto it", [&] { return names().rename(fits, too_long); }},
      {"truncate", [&] { return names().truncate(too_long, 0); }},
  };
  ASSERT_TRUE(names().create(fits));
  advance(1s);
  // Both under one hold of the lock: a fold between two looks moves the
  // creation from one to the other unseen.
  ASSERT_TRUE(eventually([&] {
    auto state = adapter->engine()->state();
    return state->journal.plans.empty() && state->journal.pending.empty();
  })) << plans() << pending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.op();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code(), ENAMETOOLONG);
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(plans(), "");
  }
}

}  // namespace
}  // namespace korvel_test
