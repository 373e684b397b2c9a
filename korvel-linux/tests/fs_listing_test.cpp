// Folder listings and attributes through the adapter against the test
// server: the listing cache's freshness, tombstones, the generation test
// across a fetch, offline fallbacks, name order, and what a path's
// attributes and the server's version of it are.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/gates/gates.hpp"
#include "engine/play/play.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/cache.hpp"
#include "korvel_linux/adapter/flights.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "support/adapter_fixture.hpp"
#include "support/eventually.hpp"

namespace korvel_test {
namespace {

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
namespace log = korvel_core::log;
namespace model = korvel_core::model;
using korvel_core::IoError;
using korvel_core::path::RelPath;
using korvel_core::remote::file::FileInfo;
using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<FileInfo>& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing) out.push_back(f.name);
  return out;
}

void set_mtime(const std::filesystem::path& p, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Holds a listing answer half-sent until the test lets it go; whatever
// happens, the answer is let go when the pause ends, so the server can stop.
class Pause {
 public:
  ~Pause() { release(); }
  Fault fault() {
    Fault f;
    f.pause_after = 1;
    f.resume = [state = state_] {
      std::unique_lock lock(state->mutex);
      ++state->reached;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released >= state->reached; });
    };
    return f;
  }
  // Waits until the n-th held answer has reached the pause.
  bool reached(int n) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, 30s, [&] { return state_->reached >= n; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = state_->reached;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int reached = 0;
    int released = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

Fault unavailable() {
  Fault f;
  f.status = 503;
  return f;
}

class FsListingTest : public AdapterFixture {
 protected:
  void SetUp() override { manual = std::make_shared<async::clock::ManualClock>(); }
  std::size_t listings_asked() const { return requests("GET", "/api/files/ls"); }
  korvel_linux::adapter::Listings& listings() { return adapter->tree().listings(); }
  // The journal's plan for `path`, for a test that lands it by hand.
  std::optional<korvel_core::engine::Seq> plan_of(const RelPath& path) const {
    auto s = adapter->engine()->state();
    for (const auto& [seq, entry] : s->journal.plans)
      if (entry.plan.touches(path)) return seq;
    return std::nullopt;
  }
  // The version of the server's file `rel`, as the server reports it.
  model::Observation served_version(const std::string& rel) const {
    struct ::stat meta {};
    EXPECT_EQ(::stat(server_path(rel).c_str(), &meta), 0) << rel;
    return model::Observation::of_local(meta);
  }
  // A file written through the mount and not yet uploaded: its cache copy
  // and the journal's record of it.
  void write_locally(const std::string& rel, const std::string& content, bool created) {
    std::filesystem::create_directories(cache_path(rel).parent_path());
    write_file(cache_path(rel), content);
    if (created) {
      adapter->engine()->record(model::op::Create{RelPath(rel)});
    } else {
      adapter->engine()->record(model::op::Write{RelPath(rel)});
    }
  }
};

TEST_F(FsListingTest, StoredListingServesForFiveSecondsAndWhileADeleteIsRecent) {
  put("docs/a.txt", "a");
  put("docs/b.txt", "b");
  start();
  auto first = fs().ls(RelPath("docs"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(names(*first), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(listings_asked(), 1u);

  advance(1s);
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  EXPECT_EQ(listings_asked(), 1u);
  advance(5s);
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  EXPECT_EQ(listings_asked(), 2u);

  // Stale by its fetch, but a file of the folder was deleted 2 s ago.
  advance(6s);
  adapter->tree().drop(RelPath("docs"), "a.txt", false);
  advance(2s);
  auto after_delete = fs().ls(RelPath("docs"));
  ASSERT_TRUE(after_delete);
  EXPECT_EQ(names(*after_delete), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(listings_asked(), 2u);
}

// A large folder can take longer to fetch than a listing stays fresh: its
// five seconds count from the answer's arrival, so a walk over the folder
// right after a slow fetch does not fetch it again.
TEST_F(FsListingTest, ASlowFetchStaysFreshForFiveSecondsFromItsArrival) {
  using korvel_linux::adapter::fresh_for;
  put("docs/a.txt", "a");
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  put("docs/b.txt", "b");
  adapter->tree().invalidate(RelPath("docs"));  // as the change stream does
  Pause pause;
  server->inject("GET", "/api/files/ls", pause.fault());
  auto listing = std::async(std::launch::async, [this] { return fs().ls(RelPath("docs")); });
  ASSERT_TRUE(pause.reached(1));
  const auto slow = fresh_for + 1s;
  advance(slow);  // the answer is on its way longer than a listing stays fresh
  ASSERT_TRUE(listing.wait_for(20s) == std::future_status::ready);
  pause.release();
  ASSERT_TRUE(eventually([&] {
    auto stored = listings().stored(RelPath("docs"));
    return stored && names(*stored) == std::vector<std::string>{"a.txt", "b.txt"};
  }));
  // The answer is stored a moment before its fetch leaves the folders in
  // flight, and a listing asked in between joins that fetch: the last one
  // below must start a fetch of its own.
  ASSERT_TRUE(eventually([&] { return listings().flights().join(RelPath("docs")).leads(); }));
  EXPECT_EQ(listings_asked(), 2u);

  advance(fresh_for - 1ms);
  auto walked = fs().ls(RelPath("docs"));
  ASSERT_TRUE(walked) << walked.error().to_string();
  EXPECT_EQ(names(*walked), (std::vector<std::string>{"a.txt", "b.txt"}));
  for (const char* name : {"a.txt", "b.txt"}) {
    auto found = adapter->entry(RelPath("docs").join(name));
    ASSERT_TRUE(found && *found) << name;
  }
  EXPECT_EQ(listings_asked(), 2u) << "fetched again within five seconds of the last answer's arrival";

  advance(1ms);
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  EXPECT_EQ(listings_asked(), 3u) << "served past five seconds from the answer's arrival";
}

TEST_F(FsListingTest, ChildrenComeInTheByteOrderOfTheirNames) {
  for (const char* name : {"aa", "a.txt", "B", "a", "Z"}) put(std::string("sort/") + name, "x");
  start();
  auto listed = fs().ls(RelPath("sort"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"B", "Z", "a", "a.txt", "aa"}));
}

// One entry the mount could never show, or a name given twice, must not
// cost the rest of the folder.
TEST_F(FsListingTest, BadAndRepeatedEntriesLeaveTheRestOfTheFolderListed) {
  start();
  Fault answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = fmt::format(
      R"({{"status":"ok","results":[{{"name":"b.txt","type":"file","size":2}},{{"name":"{}","type":"file"}},)"
      R"({{"name":"a.txt","type":"file","size":1}},{{"name":"b.txt","type":"directory"}},)"
      R"({{"name":"c.txt","type":"file","size":"3"}},{{"name":"a.txt","type":"file","size":9}}]}})",
      std::string(5000, 'x'));
  server->inject("GET", "/api/files/ls", answer);
  log::Capture capture;
  auto listed = fs().ls(RelPath("docs"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(names(*listed), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ((*listed)[0].size, 1u);
  EXPECT_FALSE((*listed)[1].is_dir);
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.level == log::Level::Warn) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 2u) << "the long name and the unreadable entry, once each";
  EXPECT_TRUE(warnings[0].starts_with(R"(listing of "/docs/": skipping element 4: )")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with(R"(listing of "/docs/": skipping entry with unusable name )")) << warnings[1];

  auto child = adapter->entry(RelPath("docs/b.txt"));
  ASSERT_TRUE(child && *child);
  EXPECT_EQ((*child)->size, 2u);
  EXPECT_FALSE((*child)->is_dir);
  auto again = fs().ls(RelPath("docs"));
  ASSERT_TRUE(again);
  EXPECT_EQ(names(*again), names(*listed));
  EXPECT_EQ(listings_asked(), 1u);
}

TEST_F(FsListingTest, TombstoneHidesANameUntilTheServerStopsListingIt) {
  put("docs/x", "x");
  put("docs/y", "y");
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  adapter->tree().drop(RelPath("docs"), "x", false);

  advance(6s);
  auto still_listed = fs().ls(RelPath("docs"));
  ASSERT_TRUE(still_listed);
  EXPECT_EQ(listings_asked(), 2u);
  EXPECT_EQ(names(*still_listed), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(listings().entry(RelPath("docs"))->tombstones.contains("x"));

  std::filesystem::remove(server_path("docs/x"));
  advance(6s);
  auto gone = fs().ls(RelPath("docs"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(names(*gone), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(listings().entry(RelPath("docs"))->tombstones.empty());
}

TEST_F(FsListingTest, ChangeDuringAFetchIsNeverStoredAsFresh) {
  struct Case {
    int changed_fetches;  // how many fetches see a change while they run
    bool stored;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.changed_fetches);
    put("docs/a.txt", "a");
    start();
    server->clear_requests();
    Pause pause;
    for (int i = 0; i < c.changed_fetches; ++i) server->inject("GET", "/api/files/ls", pause.fault());
    auto listing = std::async(std::launch::async, [this] { return fs().ls(RelPath("docs")); });
    for (int i = 1; i <= c.changed_fetches; ++i) {
      ASSERT_TRUE(pause.reached(i));
      // What the remote change watch does while the answer is on its way.
      adapter->tree().invalidate(RelPath("docs"));
      pause.release();
    }
    auto listed = listing.get();
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(listings_asked(), 2u);
    auto entry = listings().entry(RelPath("docs"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->listing.has_value(), c.stored);
    EXPECT_EQ(entry->fresh(manual->now()), c.stored);
    stop();
  }
}

// A removal, or an upload, that reaches the server while a listing of its
// folder is on its way: that listing still shows the removed name, or lacks
// the new one, and it is handed to those waiting although it is not stored.
// Neither the removed file may come back nor the new one be missing, in that
// listing or the next.
TEST_F(FsListingTest, AListingCrossedByAChangeTheServerTookShowsTheChange) {
  for (const bool removal : {true, false}) {
    SCOPED_TRACE(removal ? "a removal" : "an upload");
    put("docs/x", "x");
    put("docs/y", "y");
    start();
    ASSERT_TRUE(fs().ls(RelPath("docs")));
    if (removal) adapter->tree().drop(RelPath("docs"), "x", false);  // what a local rm does
    adapter->tree().invalidate(RelPath("docs"));
    Pause pause;
    for (int i = 0; i < 2; ++i) server->inject("GET", "/api/files/ls", pause.fault());
    auto listing = std::async(std::launch::async, [this] { return fs().ls(RelPath("docs")); });
    ASSERT_TRUE(pause.reached(1));
    adapter->tree().invalidate(RelPath("docs"));  // another change in the folder
    pause.release();
    ASSERT_TRUE(pause.reached(2));
    // The change reaches the server while the second answer is on its way.
    if (removal) {
      std::filesystem::remove(server_path("docs/x"));
      adapter->tree().removed(RelPath("docs/x"));
    } else {
      // Uploaded from the cache copy, which stays.
      std::filesystem::create_directories(cache_path("docs"));
      write_file(cache_path("docs/new"), "uploaded");
      put("docs/new", "uploaded");
      adapter->tree().settled(RelPath("docs/new"), std::nullopt);
    }
    pause.release();
    const std::vector<std::string> expected =
        removal ? std::vector<std::string>{"y"} : std::vector<std::string>{"new", "x", "y"};
    auto listed = listing.get();
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(names(*listed), expected);
    EXPECT_EQ(names(*fs().ls(RelPath("docs"))), expected);
    stop();
    std::filesystem::remove_all(server_path("docs"));
  }
}

// The other crossing: an upload of a new file, or a removal, settles after
// the listing's answer was stored but before it is merged with the pending
// work, which by then no longer holds the change: the new file was missing,
// the removed one shown. The state lock, held here, stops the fetch right
// after the store (it tells the ledger what it saw) until the settle is done.
TEST_F(FsListingTest, AChangeSettledBetweenAListingAndItsMergeIsShown) {
  namespace play = korvel_core::engine::play;
  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "a removal" : "an upload");
    put("docs/x", "x");
    if (removal) put("docs/gone", "g");
    start();
    const auto& engine = adapter->engine();
    const RelPath changed(removal ? "docs/gone" : "docs/new");
    // Folded into a plan that stays planned: the test settles it by hand.
    std::optional<korvel_core::engine::gates::Frozen> frozen(engine->freeze({changed}));
    if (removal) {
      ASSERT_TRUE(fs().ls(RelPath("docs")));
      engine->record(model::op::Remove{changed});
    } else {
      write_locally(changed.str(), "uploaded", true);
    }
    engine->step(0, true);
    const std::vector<std::string> after = removal ? std::vector<std::string>{"x"} : std::vector<std::string>{"new", "x"};
    auto before = fs().ls(RelPath("docs"));
    ASSERT_TRUE(before);
    std::sort(before->begin(), before->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    ASSERT_EQ(names(*before), after);
    adapter->tree().invalidate(RelPath("docs"));
    const auto stored_before = listings().entry(RelPath("docs"))->fetched;
    std::future<korvel_core::Expected<std::vector<FileInfo>, IoError>> listing;
    {
      auto s = engine->state();
      listing = std::async(std::launch::async, [this] { return fs().ls(RelPath("docs")); });
      ASSERT_TRUE(eventually([&] { return listings().entry(RelPath("docs"))->fetched != stored_before; }, 5s))
          << "the answer was never stored";
      ASSERT_EQ(s->journal.plans.size(), 1u);
      const auto seq = s->journal.plans.begin()->first;
      if (removal) {
        std::filesystem::remove(server_path(changed.str()));
        adapter->tree().removed(changed);
        s->settle(seq, play::Outcome(play::outcome::Removed{}));
      } else {
        put(changed.str(), "uploaded");
        struct ::stat meta {};
        ASSERT_EQ(::stat(server_path(changed.str()).c_str(), &meta), 0);
        adapter->tree().settled(changed, std::nullopt);
        s->settle(seq, play::Outcome(play::outcome::Saved{korvel_core::model::Observation::of_local(meta),
                                                          std::nullopt, false, false}));
      }
    }
    auto listed = listing.get();
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(names(*listed), after);
    frozen.reset();  // before the engine goes
    stop();
    std::filesystem::remove_all(server_path("docs"));
  }
}

// Uploads of ours, and a folder made here, that land on the server while a
// listing of their folder is on its way: the answer the server gave lacks
// them, and once they are settled no pending work shows them either. Each
// answer here is crossed by a batch landing, the second by more than a
// handful; the listing, and a lookup that takes the same answer, find
// every one of them.
TEST_F(FsListingTest, AListingHoldsEveryUploadThatLandedWhileItWasFetched) {
  namespace play = korvel_core::engine::play;
  constexpr int per_answer = 7;
  auto file_name = [](int i) { return fmt::format("f{:02}", i); };
  std::vector<std::string> everything{"sub", "x"};
  for (int i = 0; i < 2 * per_answer; ++i) everything.push_back(file_name(i));
  std::sort(everything.begin(), everything.end());
  start();
  const auto& engine = adapter->engine();

  struct Case {
    const char* name;
    // What is asked of the folder while its answers are crossed; the names
    // it finds of `everything`.
    std::function<std::vector<std::string>(const RelPath& dir)> ask;
    std::vector<std::string> expected;
  };
  auto lookup = [this](std::string name) {
    return [this, name](const RelPath& dir) {
      auto found = adapter->entry(dir.join(name));
      EXPECT_TRUE(found) << found.error().to_string();
      return found && *found ? std::vector<std::string>{(*found)->name} : std::vector<std::string>{};
    };
  };
  const Case cases[] = {
      {"a listing",
       [this](const RelPath& dir) {
         auto listed = fs().ls(dir);
         EXPECT_TRUE(listed) << listed.error().to_string();
         auto found = listed ? names(*listed) : std::vector<std::string>{};
         std::sort(found.begin(), found.end());
         return found;
       },
       everything},
      {"a lookup of the last upload", lookup(file_name(2 * per_answer - 1)), {file_name(2 * per_answer - 1)}},
      {"a lookup of the folder made", lookup("sub"), {"sub"}},
  };
  int folder = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RelPath dir("docs" + std::to_string(++folder));
    put(dir.join("x").str(), "x");
    // The files are written here and wait to go up; the test lands them.
    std::optional<korvel_core::engine::gates::Frozen> frozen(engine->freeze({dir}));
    for (int i = 0; i < 2 * per_answer; ++i) write_locally(dir.join(file_name(i)).str(), "uploaded", true);
    engine->step(0, true);
    ASSERT_TRUE(fs().ls(dir));
    adapter->tree().invalidate(dir);

    // What an upload does once the server has stored the file, and what a
    // folder made here does.
    auto land = [&, dir](int from, int to, bool folder_too) {
      for (int i = from; i < to; ++i) {
        const RelPath path = dir.join(file_name(i));
        put(path.str(), "uploaded");
        adapter->tree().settled(path, std::nullopt);
        auto seq = plan_of(path);
        ASSERT_TRUE(seq) << path;
        engine->state()->settle(
            *seq, play::Outcome(play::outcome::Saved{served_version(path.str()), std::nullopt, false, false}));
      }
      if (folder_too) {
        std::filesystem::create_directories(server_path(dir.join("sub").str()));
        listings().made(dir.join("sub"));
      }
    };
    // Each answer is held after the server has made it until its batch has
    // landed.
    for (int answer = 0; answer < 2; ++answer) {
      Fault crossed;
      crossed.pause_after = 1;
      crossed.resume = [land, answer] { land(answer * per_answer, (answer + 1) * per_answer, answer == 1); };
      server->inject("GET", "/api/files/ls", crossed);
    }
    EXPECT_EQ(c.ask(dir), c.expected);
    server->clear_faults();
    EXPECT_EQ(engine->pending(), 0u) << "every upload landed";
    auto after = fs().ls(dir);
    ASSERT_TRUE(after);
    auto listed = names(*after);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, everything) << "asked again";
    frozen.reset();
  }
}

// A listing asked before the server took a change of ours to a file it
// lists, and answered after, names the file in its old version. The size
// told must be the new one (the kernel ends reads there), even where the
// times cannot say which version is newer: a file moved over another may
// be the older of the two, and an upload may land in the second of the
// version it replaces.
TEST_F(FsListingTest, AnAnswerCrossedByOurChangeOfAListedFileTellsTheNewVersion) {
  namespace play = korvel_core::engine::play;
  const std::string older(5000, 'o'), newer(300, 'n');
  struct Case {
    const char* name;
    // Done here before the answer: the change recorded and planned.
    std::function<void(const RelPath& dir)> change;
    // What the server and the replay do while the answer is on its way.
    std::function<void(const RelPath& dir)> land;
    std::chrono::seconds listed_later;  // the time of the version first listed, after the other's
    std::string at;                     // the name looked at
    std::size_t expected;               // its size once the change took
  };
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  auto stamp = [&](const std::string& rel, std::chrono::seconds later) {
    std::filesystem::last_write_time(server_path(rel), when + later);
  };
  const Case cases[] = {
      {"an upload in the same second as the version it replaces",
       [&](const RelPath& dir) { write_locally(dir.join("f").str(), newer, false); },
       [&, this](const RelPath& dir) {
         const RelPath path = dir.join("f");
         put(path.str(), newer);
         stamp(path.str(), 0s);
         adapter->tree().settled(path, std::nullopt);
         auto seq = plan_of(path);
         ASSERT_TRUE(seq);
         adapter->engine()->state()->settle(
             *seq, play::Outcome(play::outcome::Saved{served_version(path.str()), std::nullopt, false, false}));
       },
       0s, "f", newer.size()},
      {"an older file moved over it",
       [&, this](const RelPath& dir) { ASSERT_TRUE(fs().rename(dir.join("old"), dir.join("f"))); },
       [&, this](const RelPath& dir) {
         const RelPath from = dir.join("old"), to = dir.join("f");
         std::filesystem::rename(server_path(from.str()), server_path(to.str()));
         adapter->tree().removed(from);
         adapter->tree().settled(to, std::nullopt);
         auto seq = plan_of(to);
         ASSERT_TRUE(seq);
         adapter->engine()->state()->settle(*seq, play::Outcome(play::outcome::Moved{served_version(to.str())}));
       },
       10s, "f", older.size()},
  };
  start();
  int folder = 0;
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", a listing" : ", a lookup"));
      const RelPath dir("docs" + std::to_string(++folder));
      put(dir.join("old").str(), older);
      stamp(dir.join("old").str(), 0s);
      put(dir.join("f").str(), "the version first listed");
      stamp(dir.join("f").str(), c.listed_later);
      ASSERT_TRUE(fs().ls(dir));
      // The change waits to go up; the test lands it.
      std::optional<korvel_core::engine::gates::Frozen> frozen(adapter->engine()->freeze({dir}));
      c.change(dir);
      adapter->engine()->step(0, true);
      ASSERT_TRUE(plan_of(dir.join(c.at)));
      adapter->tree().invalidate(dir);

      // The first answer is crossed by another change in the folder, and
      // fetched again; the second by ours.
      Fault other, crossed;
      other.pause_after = 1;
      other.resume = [this, dir] {
        put(dir.join("other").str(), "another upload");
        adapter->tree().settled(dir.join("other"), std::nullopt);
      };
      crossed.pause_after = 1;
      crossed.resume = [&c, dir] { c.land(dir); };
      server->inject("GET", "/api/files/ls", other);
      server->inject("GET", "/api/files/ls", crossed);
      std::optional<FileInfo> found;
      if (whole) {
        auto listed = fs().ls(dir);
        ASSERT_TRUE(listed) << listed.error().to_string();
        for (const auto& f : *listed)
          if (f.name == c.at) found = f;
      } else {
        auto entry = adapter->entry(dir.join(c.at));
        ASSERT_TRUE(entry) << entry.error().to_string();
        found = *entry;
      }
      server->clear_faults();
      EXPECT_EQ(adapter->engine()->pending(), 0u) << "the change landed";
      ASSERT_TRUE(found) << c.at << " is not listed";
      EXPECT_EQ(found->size, c.expected);
      auto attr = fs().attr(dir.join(c.at));
      ASSERT_TRUE(attr && *attr);
      EXPECT_EQ((*attr)->size, c.expected);
    }
  }
}

// In a large folder every listing and lookup after a change needs the whole
// listing: those asked while it is fetched wait for that fetch instead of
// each fetching it again, and take its answer, a refusal included.
TEST_F(FsListingTest, ListingsAskedDuringAFetchShareItsAnswer) {
  put("docs/a.txt", "a");
  put("docs/b.txt", "b");
  start();
  for (const std::optional<int> status : {std::optional<int>(), std::optional<int>(404)}) {
    SCOPED_TRACE(status.value_or(200));
    adapter->tree().invalidate(RelPath("docs"));
    server->clear_requests();
    std::promise<void> go;
    struct Release {
      std::promise<void>& go;
      ~Release() {
        try {
          go.set_value();
        } catch (const std::future_error&) {
        }
      }
    } release{go};
    auto gate = go.get_future().share();
    auto held = std::make_shared<std::atomic<bool>>(false);
    Fault hold;
    hold.status = status;
    hold.hold = [gate, held] {
      *held = true;
      gate.wait();
    };
    server->inject("GET", "/api/files/ls", hold);

    auto first = std::async(std::launch::async, [this] { return fs().ls(RelPath("docs")); });
    ASSERT_TRUE(eventually([&] { return held->load(); }));
    std::vector<std::future<korvel_core::Expected<std::vector<FileInfo>, IoError>>> more;
    for (int i = 0; i < 4; ++i) more.push_back(std::async(std::launch::async, [this] { return fs().ls(RelPath("docs")); }));
    auto lookup = std::async(std::launch::async, [this] { return adapter->entry(RelPath("docs/b.txt")); });
    // Time enough for a listing that does not wait to ask the server itself.
    std::this_thread::sleep_for(300ms);
    go.set_value();

    more.push_back(std::move(first));
    for (auto& f : more) {
      auto listed = f.get();
      if (status) {
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), IoError::Kind::NotFound);
      } else {
        ASSERT_TRUE(listed) << listed.error().to_string();
        EXPECT_EQ(names(*listed), (std::vector<std::string>{"a.txt", "b.txt"}));
      }
    }
    auto found = lookup.get();
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->has_value(), !status);
    EXPECT_EQ(listings_asked(), 1u);
  }
}

// The waiters of one flight share its answer: one copies it, one looks a
// name up, and the last holder, who knows it is the last only by the
// pointer's count as a waiter does, takes it whole. Under ThreadSanitizer a
// take that is not ordered after the others' reads is a race.
TEST(SharedListing, TheLastHolderTakesItOnlyAfterTheOthersHaveReadIt) {
  std::vector<FileInfo> files;
  for (const char* name : {"a", "b", "c"}) {
    FileInfo f;
    f.size = 1;
    f.name = name;
    files.push_back(f);
  }
  using korvel_linux::adapter::SharedListing;
  auto shared = std::make_shared<SharedListing>(files);
  std::thread copier([&files, held = shared]() mutable { EXPECT_EQ(SharedListing::take(std::move(held)), files); });
  std::thread finder([held = shared] { EXPECT_EQ(held->find("b").value_or(FileInfo{}).name, "b"); });
  while (shared.use_count() != 1) std::this_thread::yield();
  EXPECT_EQ(SharedListing::take(std::move(shared)), files);
  copier.join();
  finder.join();
}

// A fetch the server does not answer holds the folder's listings and
// lookups for a while only, counted from the fetch's start: a stored listing
// of any age answers once it is overdue by the short patience, the ledger by
// the longer one for a folder never listed in this run. The fetch goes on,
// and its answer is stored when it comes.
TEST_F(FsListingTest, AFetchTheServerDoesNotAnswerHoldsTheFolderForAWhileOnly) {
  struct Case {
    std::string dir;
    bool listed;  // in this run, before the fetch
    std::chrono::milliseconds patience;
  };
  const std::vector<Case> cases{{"listed", true, korvel_linux::adapter::stale_patience},
                                {"unlisted", false, korvel_linux::adapter::unlisted_patience}};
  for (const auto& c : cases) put(c.dir + "/a.txt", "a");
  start();
  for (const auto& c : cases) ASSERT_TRUE(fs().ls(RelPath(c.dir)));
  stop();
  start();  // the ledger remembers; the listing cache starts empty
  for (const auto& c : cases) {
    if (c.listed) {
      ASSERT_TRUE(fs().ls(RelPath(c.dir)));
    }
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const RelPath dir(c.dir);
    put(c.dir + "/b.txt", "b");       // another client's
    adapter->tree().invalidate(dir);  // as the change stream does
    server->clear_requests();
    Pause pause;
    server->inject("GET", "/api/files/ls", pause.fault());

    auto listing = std::async(std::launch::async, [&] { return fs().ls(dir); });
    ASSERT_TRUE(pause.reached(1));
    advance(c.patience - 1ms);
    EXPECT_TRUE(listing.wait_for(300ms) == std::future_status::timeout) << "gave up before the fetch was overdue";
    advance(1ms);
    ASSERT_TRUE(listing.wait_for(20s) == std::future_status::ready) << "still waits for an overdue fetch";
    auto listed = listing.get();
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(names(*listed), std::vector<std::string>{"a.txt"});
    // Who comes later does not wait for the overdue fetch at all.
    auto lookup = std::async(std::launch::async, [&] { return adapter->entry(dir.join("b.txt")); });
    ASSERT_TRUE(lookup.wait_for(20s) == std::future_status::ready) << "a lookup waits for an overdue fetch";
    auto found = lookup.get();
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_FALSE(*found);

    pause.release();
    EXPECT_TRUE(eventually([&] {
      auto stored = listings().stored(dir);
      return stored && names(*stored) == std::vector<std::string>{"a.txt", "b.txt"};
    })) << "the fetch was not left to finish";
    EXPECT_EQ(listings_asked(), 1u);
    auto after = fs().ls(dir);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(names(*after), (std::vector<std::string>{"a.txt", "b.txt"}));
  }
}

// A folder nothing is known of, whose server takes its time (a very large
// folder): its listing waits longer for the answer rather than show it empty,
// while a lookup in it still gives up after its patience, so that making a
// file there does not wait on the server.
TEST_F(FsListingTest, AListingOfAFolderNothingIsKnownOfWaitsForTheSlowAnswer) {
  put("big/a.txt", "a");
  start();
  Pause pause;
  server->inject("GET", "/api/files/ls", pause.fault());
  auto listing = std::async(std::launch::async, [&] { return fs().ls(RelPath("big")); });
  ASSERT_TRUE(pause.reached(1));
  advance(korvel_linux::adapter::unlisted_patience + 1s);
  auto lookup = std::async(std::launch::async, [&] { return adapter->entry(RelPath("big/new.txt")); });
  ASSERT_TRUE(lookup.wait_for(20s) == std::future_status::ready) << "a lookup waits for the slow fetch";
  EXPECT_TRUE(listing.wait_for(300ms) == std::future_status::timeout) << "gave up on a folder nothing is known of";
  // Nor does it answer with nothing once the longer wait is over: an empty
  // folder would be a guess, taken for the truth by whoever lists it.
  advance(korvel_linux::adapter::unknown_patience);
  EXPECT_TRUE(listing.wait_for(300ms) == std::future_status::timeout) << "a folder nothing is known of shown empty";
  pause.release();
  ASSERT_TRUE(listing.wait_for(20s) == std::future_status::ready);
  auto listed = listing.get();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(names(*listed), std::vector<std::string>{"a.txt"});
}

TEST_F(FsListingTest, UnreachableServerServesTheStoredListingOfAnyAgeMerged) {
  put("docs/a.txt", "a");
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  write_locally("docs/new.txt", "mine", true);
  advance(10min);

  log::Capture capture;
  server->inject("GET", "/api/files/ls", unavailable());
  auto listed = fs().ls(RelPath("docs"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a.txt", "new.txt"}));
  bool logged = false;
  for (const auto& r : capture.records()) {
    logged |= r.level == log::Level::Debug && r.target == "korvel_linux::adapter::fs" &&
              r.message.starts_with("ls docs unreachable, serving stale: ");
  }
  EXPECT_TRUE(logged);
  // The stale listing stays stale: the next listing asks again.
  EXPECT_FALSE(listings().entry(RelPath("docs"))->fresh(manual->now()));
}

// What came since the stored listing was fetched is known here, and shown
// without the server: an upload of ours, which the ledger remembers, and a
// folder made here. Else a file acknowledged and uploaded would vanish, and
// a name just made could not be looked up.
TEST_F(FsListingTest, WithoutTheServerWhatCameSinceTheStoredListingIsShown) {
  put("docs/a.txt", "a");
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  put("docs/up.txt", "uploaded");
  adapter->engine()->state()->ledger.observe(RelPath("docs/up.txt"), model::Observation{8, 1'600'000'000});
  adapter->tree().settled(RelPath("docs/up.txt"), std::nullopt);
  ASSERT_TRUE(fs().mkdir(RelPath("docs/made")));

  for (int i = 0; i < 8; ++i) server->inject("GET", "/api/files/ls", unavailable());
  auto listed = fs().ls(RelPath("docs"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a.txt", "made", "up.txt"}));
  for (const auto& [path, dir] : {std::pair{"docs/up.txt", false}, std::pair{"docs/made", true}}) {
    SCOPED_TRACE(path);
    auto found = adapter->entry(RelPath(path));
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->is_dir, dir);
    if (!dir) {
      EXPECT_EQ((*found)->size, 8u);
    }
  }
  server->clear_faults();
}

TEST_F(FsListingTest, UnreachableServerServesTheLedgerForAFolderNeverListedInThisRun) {
  put("docs/a.txt", "a");
  put("docs/sub/b.txt", "b");
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  ASSERT_TRUE(fs().ls(RelPath("docs/sub")));
  stop();
  start();  // the ledger remembers; the listing cache starts empty

  log::Capture capture;
  server->inject("GET", "/api/files/ls", unavailable());
  auto listed = fs().ls(RelPath("docs"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a.txt", "sub"}));
  bool logged = false;
  for (const auto& r : capture.records()) logged |= r.message.starts_with("ls docs unreachable, serving the ledger: ");
  EXPECT_TRUE(logged);
  EXPECT_FALSE(listings().entry(RelPath("docs"))->listing);
}

// A lookup the server cannot answer finds its name in what is known, as a
// listing would: the stored listing of any age, else the ledger's memory.
TEST_F(FsListingTest, LookupsWithoutTheServerFindTheirNameInWhatIsKnown) {
  put("docs/a.txt", "aaa");
  put("docs/sub/b.txt", "b");
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  ASSERT_TRUE(fs().ls(RelPath("docs/sub")));
  struct Look {
    const char* path;
    bool found;
    bool dir;
  };
  const Look looks[] = {
      {"docs/a.txt", true, false}, {"docs/sub", true, true}, {"docs/sub/b.txt", true, false},
      {"docs/zzz", false, false},  {"docs/a.tx", false, false},
  };
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "the ledger, the cache empty" : "the stored listing, long stale");
    if (restarted) {
      stop();
      start();
    } else {
      advance(10min);
    }
    for (const auto& look : looks) {
      SCOPED_TRACE(look.path);
      server->clear_faults();
      for (int i = 0; i < 2; ++i) server->inject("GET", "/api/files/ls", unavailable());
      auto found = adapter->entry(RelPath(look.path));
      ASSERT_TRUE(found) << found.error().to_string();
      ASSERT_EQ(found->has_value(), look.found);
      if (!look.found) continue;
      EXPECT_EQ((*found)->name, RelPath(look.path).name());
      EXPECT_EQ((*found)->is_dir, look.dir);
      if (!restarted && std::string_view(look.path) == "docs/a.txt") {
        EXPECT_EQ((*found)->size, 3u);
      }
    }
  }
}

TEST_F(FsListingTest, FailuresThatTellAboutTheFolderEndTheListing) {
  put("locked/a.txt", "a");
  ::chmod(server_path("locked").c_str(), 0);
  start();
  struct Case {
    const char* dir;
    IoError::Kind kind;
  };
  for (const Case c : {Case{"missing", IoError::Kind::NotFound}, Case{"locked", IoError::Kind::PermissionDenied}}) {
    SCOPED_TRACE(c.dir);
    auto listed = fs().ls(RelPath(c.dir));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), c.kind);
    // No fallback was stored or served.
    EXPECT_FALSE(listings().entry(RelPath(c.dir))->listing);
  }
  // A path whose parent is gone is simply absent; a refused parent is an error.
  auto in_missing = adapter->entry(RelPath("missing/x"));
  ASSERT_TRUE(in_missing);
  EXPECT_FALSE(*in_missing);
  auto in_locked = adapter->entry(RelPath("locked/a.txt"));
  ASSERT_FALSE(in_locked);
  EXPECT_EQ(in_locked.error().kind(), IoError::Kind::PermissionDenied);
  auto attr = fs().attr(RelPath("locked/a.txt"));
  ASSERT_FALSE(attr);
  EXPECT_EQ(attr.error().kind(), IoError::Kind::PermissionDenied);
  const korvel_linux::adapter::cache::Cache cache(adapter);
  EXPECT_FALSE(cache.remote(RelPath("missing/x")));
  EXPECT_FALSE(cache.remote(RelPath("locked/a.txt")));
  ::chmod(server_path("locked").c_str(), 0755);
}

TEST_F(FsListingTest, AttributesOfTheRootAndOfListedPaths) {
  put("docs/a.txt", "12345");
  set_mtime(server_path("docs/a.txt"), 1'600'000'000);
  std::filesystem::create_directories(server_path("docs/sub"));
  start();

  struct Case {
    const char* path;
    std::optional<korvel_linux::adapter::fs::Attr> attr;
  };
  const Case cases[] = {
      {"", korvel_linux::adapter::fs::Attr{0, true, {}}},
      {"docs", korvel_linux::adapter::fs::Attr{0, true, {}}},
      {"docs/a.txt", korvel_linux::adapter::fs::Attr{5, false, at(1'600'000'000)}},
      {"docs/missing", std::nullopt},
      {"nowhere/x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fs().attr(RelPath(c.path));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->has_value(), c.attr.has_value());
    if (!c.attr) continue;
    EXPECT_EQ((*got)->size, c.attr->size);
    EXPECT_EQ((*got)->dir, c.attr->dir);
    if (c.attr->size != 0) {
      EXPECT_EQ((*got)->modified, c.attr->modified);
    }
  }
  // A folder's time is the server's; the root's is the epoch.
  EXPECT_EQ((*fs().attr(RelPath()))->modified, std::chrono::system_clock::time_point{});
}

TEST_F(FsListingTest, AttributesOfAFileWrittenLocallyAreItsCacheCopys) {
  put("a.txt", "server");
  start();
  ASSERT_TRUE(fs().ls(RelPath()));
  write_locally("a.txt", "local content!", false);
  set_mtime(cache_path("a.txt"), 1'500'000'123);
  auto got = fs().attr(RelPath("a.txt"));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->size, 14u);
  EXPECT_FALSE((*got)->dir);
  EXPECT_EQ((*got)->modified, at(1'500'000'123));
}

TEST_F(FsListingTest, EntryAndRemoteVersionFollowPendingLocalWork) {
  put("docs/a.txt", "12345");
  set_mtime(server_path("docs/a.txt"), 1'600'000'000);
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  const korvel_linux::adapter::cache::Cache cache(adapter);
  EXPECT_EQ(cache.remote(RelPath("docs/a.txt")), model::Observation::make(5, at(1'600'000'000)));
  const auto asked = listings_asked();

  // From the fresh listing, merged with what is pending locally.
  write_locally("docs/new.txt", "mine", true);
  auto created = adapter->entry(RelPath("docs/new.txt"));
  ASSERT_TRUE(created);
  ASSERT_TRUE(*created);
  EXPECT_EQ((*created)->name, "new.txt");
  adapter->engine()->record(model::op::Remove{RelPath("docs/a.txt")});
  auto removed = adapter->entry(RelPath("docs/a.txt"));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(cache.remote(RelPath("docs/a.txt")));
  EXPECT_EQ(listings_asked(), asked);

  // The root has no parent listing to be found in.
  auto root = adapter->entry(RelPath());
  ASSERT_TRUE(root);
  EXPECT_FALSE(*root);
}

TEST_F(FsListingTest, ListingFromARuntimeThreadIsRefusedRatherThanDeadlocked) {
  put("docs/a.txt", "a");
  start();
  auto on_runtime = [](korvel_linux::adapter::fs::Fs fs) -> async::runtime::Task<std::optional<int>> {
    auto listed = fs.ls(RelPath("docs"));
    if (listed) co_return std::nullopt;
    co_return listed.error().code();
  };
  auto refused = async::runtime::block_on(rt.handle(), on_runtime(fs()));
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_EQ(*refused, EDEADLK);
  // The same call from a thread of its own works.
  EXPECT_TRUE(fs().ls(RelPath("docs")));
}

}  // namespace
}  // namespace korvel_test
