// The merged view: listings merged with pending local work, what a listing
// teaches the ledger, what the ledger remembers, and whether a cached copy
// may be served.

#include "korvel_core/engine/view.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "engine/state/state.hpp"
#include "korvel_core/engine/engine.hpp"
#include "support/engine_fixture.hpp"

namespace {

using namespace korvel_test;
using korvel_core::model::Observation;
using korvel_core::remote::file::FileInfo;
namespace op = korvel_core::model::op;
using Clock = std::chrono::system_clock;

// Builds a listing entry for a regular file. secs counts seconds from the clock's epoch, so
// file("a", 1, 10) matches an observation written here as {1, 10}, that is {size, seconds}.
FileInfo file(std::string name, std::uint64_t size, std::int64_t secs) {
  FileInfo f;
  f.name = std::move(name);
  f.size = size;
  f.mtime = Clock::time_point(std::chrono::seconds(secs));
  return f;
}

// A directory entry with only its name and is_dir set; size and time keep FileInfo's defaults.
FileInfo folder(std::string name) {
  FileInfo f;
  f.name = std::move(name);
  f.is_dir = true;
  return f;
}

// Flattens a listing to its names in order and appends "/" to folders, so one vector checks both
// order and kind: {file a, folder sub} gives {"a", "sub/"}.
std::vector<std::string> names(const std::vector<FileInfo>& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// Cache copies live under dir/"cache" at the same relative path. Observations go straight into the
// engine state's ledger, so a test can say what the server holds without any listing.
class ViewTest : public EngineFixture {
 protected:
  engine::view::View view() { return engine::view::View(engine); }
  // A cache copy with the given content and modification time.
  void copy(const std::string& rel, const std::string& content, std::int64_t secs) {
    auto p = dir / "cache" / rel;
    // Parent folders are created so that a nested path such as "d/n" can be written into an empty
    // cache.
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
    // Both access and modification time are set to secs. The merge tests expect an entry's mtime
    // to come from this value, e.g. 500 for d/n.
    struct ::utimbuf times {static_cast<time_t>(secs), static_cast<time_t>(secs)};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  }
  void observe(const std::string& rel, Observation seen) { engine->state()->ledger.observe(RelPath(rel), seen); }
  // Reads the ledger map directly; nullopt means no observation for exactly this path.
  std::optional<Observation> observed(const std::string& rel) {
    auto s = engine->state();
    auto it = s->ledger.observations.find(RelPath(rel));
    if (it == s->ledger.observations.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(ViewTest, MergeHidesWhatWillBeGoneAndAddsWhatWillArrive) {
  spin();
  observe("d/a", {1, 10});
  observe("d/x", {7, 70});
  observe("d/m", {3, 30});
  engine->record(op::Remove{RelPath("d/a")});
  engine->record(op::Move{RelPath("d/x"), RelPath("d/c")});
  engine->record(op::Create{RelPath("d/n")});     // new here, with a cache copy
  engine->record(op::Create{RelPath("d/lost")});  // new here, its copy vanished
  engine->record(op::Write{RelPath("d/m")});      // changed here, known to the server
  engine->record(op::Create{RelPath("e/other")});
  copy("d/n", "12345", 500);

  // x is listed with the same {7, 70} the ledger holds for d/x, which lets the moved entry's
  // metadata be traced back to it.
  std::vector<FileInfo> listing{file("a", 1, 10), file("b", 2, 20), folder("sub"), file("x", 7, 70), file("m", 3, 30)};
  view().merge(RelPath("d"), listing);
  // Listed survivors keep listing order (b, sub, m), and the arrivals follow: c from the move, n
  // from the create. a is removed and x has moved away. lost has no cache copy, so it is absent.
  // e/other belongs to another folder.
  EXPECT_EQ(names(listing), (std::vector<std::string>{"b", "sub/", "m", "c", "n"}));
  // The moved-in file has no copy yet: the source's observation describes it.
  EXPECT_EQ(listing[3].size, 7u);
  EXPECT_EQ(listing[3].mtime, Clock::time_point(std::chrono::seconds(70)));
  // n's size 5 and mtime 500 come from its cache copy "12345" written at 500, not from any
  // observation.
  EXPECT_EQ(listing[4].size, 5u);
  EXPECT_EQ(listing[4].mtime, Clock::time_point(std::chrono::seconds(500)));
  // Every entry, whether listed or added, is expected to carry all five permissions.
  for (const auto& e : listing) EXPECT_TRUE(e.can_read && e.can_write && e.can_rename && e.can_move && e.can_delete);

  // With a cache copy at the destination, the copy describes it.
  copy("d/c", "123", 900);
  // Only x is listed this time. c now takes size 3 and mtime 900 from its new copy instead of the
  // observation {7, 70}, and n is still added. m has a pending Write but is not put back: a write
  // alone adds no name the listing lacks.
  std::vector<FileInfo> again{file("x", 7, 70)};
  view().merge(RelPath("d"), again);
  ASSERT_EQ(names(again), (std::vector<std::string>{"c", "n"}));
  EXPECT_EQ(again[0].size, 3u);
  EXPECT_EQ(again[0].mtime, Clock::time_point(std::chrono::seconds(900)));
}

// The answer for one name, asked alone, is the answer the whole folder's
// merge gives that name: over random pending work in and out of the folder
// (new files, edits, moves in, out and within, removals; some folded into
// plans), cache copies present, missing or not files, and random listings.
TEST_F(ViewTest, OneChildAloneMergesAsInTheWholeFolder) {
  spin();
  // "g-h" beside "g", and "d/g/deep" below d/g, put paths that share a prefix next to one child
  // and beneath it.
  const std::vector<std::string> here = {"a", "b", "c", "d", "e", "f", "g-h", "g"};
  // These paths lie outside d, apart from one below d/g, so moves cross the folder's edge in both
  // directions.
  const std::vector<std::string> there = {"x/p", "x/q", "d/g/deep", "top"};
  const RelPath parent("d");
  // Fixed seeds 1 to 150 make every run repeatable, and SCOPED_TRACE prints the failing seed.
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // below(n) draws uniformly from 0 to n-1. chance(p) is true p times in a hundred.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto chance = [&](int percent) { return static_cast<int>(below(100)) < percent; };
    auto any_path = [&] {
      // Three paths in four fall directly in d.
      return chance(75) ? parent.join(here[below(here.size())]) : RelPath(there[below(there.size())]);
    };
    // Ledger, pending work and cache are emptied for each seed, so no seed sees another's state.
    engine->state()->reset();
    std::filesystem::remove_all(dir / "cache");
    std::filesystem::create_directories(dir / "cache");
    // Observed sizes run from 1 to 9 and times from 1 to 90 seconds.
    for (const auto& n : here)
      if (chance(50)) observe("d/" + n, {below(9) + 1, below(90) + 1});
    for (const auto& p : there)
      if (chance(50)) observe(p, {below(9) + 1, below(90) + 1});
    // Up to 11 operations. below(5) has five outcomes and both 3 and 4 reach the default branch,
    // so a move is twice as likely as each other kind.
    const std::size_t ops = below(12);
    for (std::size_t i = 0; i < ops; ++i) {
      switch (below(5)) {
        case 0: engine->record(op::Create{any_path()}); break;
        case 1: engine->record(op::Write{any_path()}); break;
        case 2: engine->record(op::Remove{any_path()}); break;
        default: engine->record(op::Move{any_path(), any_path()}); break;
      }
      if (chance(20)) engine->step(0, true);  // folded into plans, none started
    }
    for (const auto& n : here) {
      // Copies hold 0 to 6 bytes with times from 100 to 999. One in ten of the names without a
      // copy gets a directory in its place, which is the copy that is not a file.
      if (chance(45)) copy("d/" + n, std::string(below(7), 'z'), static_cast<std::int64_t>(below(900) + 100));
      else if (chance(10)) std::filesystem::create_directories(dir / "cache/d" / n);
    }
    std::vector<FileInfo> listing;
    for (const auto& n : here) {
      if (chance(50)) continue;
      // About half the names are listed. 15% of those are folders, and file sizes run from 0 to 8.
      listing.push_back(chance(15) ? folder(n) : file(n, below(9), static_cast<std::int64_t>(below(90))));
    }
    // A ".." entry is sometimes listed; the per-name checks below never ask for it.
    if (chance(20)) listing.push_back(file("..", 1, 1));
    // Shuffled so that nothing can depend on listing order.
    std::shuffle(listing.begin(), listing.end(), rng);

    // merge rewrites its vector in place, so it gets a copy and the raw listing stays for the
    // per-name calls.
    std::vector<FileInfo> merged = listing;
    view().merge(parent, merged);
    auto named = [](const std::vector<FileInfo>& in, const std::string& name) -> std::optional<FileInfo> {
      for (const auto& e : in)
        if (e.name == name) return e;
      return std::nullopt;
    };
    for (const auto& n : here)
      EXPECT_EQ(view().merge_child(parent.join(n), named(listing, n)), named(merged, n)) << n;
    // Stops at the first failing seed to keep the output short.
    if (HasFailure()) return;
  }
}

// Whatever pending work the files of a folder went through (new files,
// edits, removals, moves in, out and within, some folded into plans, none
// sent), the merged listing shows exactly the names the folder holds now:
// a model of the files, kept beside the work, says which.
TEST_F(ViewTest, AFolderListsWhatItHoldsAfterAnyPendingWork) {
  spin();
  const std::vector<std::string> paths = {"d/a", "d/b", "d/c", "d/e", "x/p", "x/q"};
  const RelPath parent("d");
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto chance = [&](int percent) { return static_cast<int>(below(100)) < percent; };
    engine->state()->reset();
    std::filesystem::remove_all(dir / "cache");
    std::filesystem::create_directories(dir / "cache");
    // present is the model's set of paths that exist now; cached is the subset that has a cache
    // copy.
    std::set<std::string> present, cached;
    std::vector<FileInfo> listing;
    for (const auto& p : paths) {
      if (!chance(50)) continue;
      const auto size = below(9) + 1;
      const auto secs = static_cast<std::int64_t>(below(90) + 1);
      observe(p, {size, static_cast<std::uint64_t>(secs)});
      present.insert(p);
      // Only d's direct children enter the listing, named without the "d/" prefix.
      if (p.starts_with("d/")) listing.push_back(file(p.substr(2), size, secs));
      // Half of the present files get a copy whose size and time match their observation.
      if (chance(50)) {
        copy(p, std::string(size, 's'), secs);
        cached.insert(p);
      }
    }
    // Picks a uniform element of a set; every caller checks that the set is not empty first.
    auto some = [&](const std::set<std::string>& from) {
      auto it = from.begin();
      std::advance(it, below(from.size()));
      return *it;
    };
    auto cache = [&](const std::string& p) { return dir / "cache" / p; };
    // Collects a readable log of the operations, which is printed when the check fails.
    std::string done;
    const std::size_t ops = below(10);
    for (std::size_t i = 0; i < ops; ++i) {
      const std::string any = paths[below(paths.size())];
      switch (below(4)) {
        case 0:  // a new file, or an edit of one that is there
          if (!present.contains(any)) {
            engine->record(op::Create{RelPath(any)});
          } else {
            engine->record(op::Write{RelPath(any)});
          }
          // A create and a write both leave the copy "written" at 500, and the path is now present
          // and cached.
          copy(any, "written", 500);
          present.insert(any);
          cached.insert(any);
          done += " w " + any;
          break;
        case 1:
          // Removes a random present path together with its copy.
          if (present.empty()) break;
          {
            const auto p = some(present);
            engine->record(op::Remove{RelPath(p)});
            std::filesystem::remove(cache(p));
            present.erase(p);
            cached.erase(p);
            done += " rm " + p;
          }
          break;
        // Outcomes 2 and 3 move a present path onto a random one. A move onto itself is skipped.
        default:
          if (present.empty()) break;
          {
            const auto from = some(present);
            if (from == any) break;
            engine->record(op::Move{RelPath(from), RelPath(any)});
            // A cached source carries its copy to the destination, replacing whatever copy was
            // there.
            if (cached.contains(from)) {
              std::filesystem::create_directories(cache(any).parent_path());
              std::filesystem::rename(cache(from), cache(any));
              cached.insert(any);
            } else {
              // An uncached source leaves no copy at the destination, so a stale copy already
              // there is deleted from the model and the disk.
              std::filesystem::remove(cache(any));
              cached.erase(any);
            }
            // The source always loses its presence and its copy, whichever branch ran.
            cached.erase(from);
            present.erase(from);
            present.insert(any);
            done += " mv " + from + " " + any;
          }
          break;
      }
      if (chance(20)) {
        engine->step(0, true);  // folded into plans, none started
        done += " (folded)";
      }
    }
    std::vector<FileInfo> merged = listing;
    view().merge(parent, merged);
    std::set<std::string> shown, held;
    for (const auto& e : merged) shown.insert(e.name);
    // held is the model's set of d's children. Only the set of names is compared, not their order
    // or metadata.
    for (const auto& p : present)
      if (p.starts_with("d/")) held.insert(p.substr(2));
    EXPECT_EQ(shown, held) << "after" << done;
    if (HasFailure()) return;
  }
}

TEST_F(ViewTest, AFolderHoldingOnlyANewLocalFileIsNotEmpty) {
  spin();
  engine->record(op::Create{RelPath("d/n")});
  copy("d/n", "x", 5);
  std::vector<FileInfo> listing;
  // An empty listing still gains the pending new file that has a copy.
  view().merge(RelPath("d"), listing);
  EXPECT_EQ(names(listing), (std::vector<std::string>{"n"}));
  // The same at the root, and a deeper new file is not the folder's child.
  engine->record(op::Create{RelPath("top")});
  copy("top", "y", 5);
  std::vector<FileInfo> root;
  // The root is given as an empty RelPath. top appears there, while d/n, one level deeper, does
  // not.
  view().merge(RelPath(), root);
  EXPECT_EQ(names(root), (std::vector<std::string>{"top"}));
}

TEST_F(ViewTest, NamesThatAreNoSingleComponentNeverEnterTheView) {
  spin();
  // The length is given explicitly so the embedded NUL stays in the string; a plain literal would
  // end at it.
  std::string nul("x\0y", 3);
  // The same bad names are tried at the root and inside d.
  for (const char* dir : {"", "d"}) {
    std::vector<FileInfo> listing{file("", 1, 1), file(".", 1, 1), file("..", 1, 1), file("a/b", 1, 1),
                                  file(nul, 1, 1), folder("."), file("ok", 1, 1)};
    // note runs before merge, so the test checks both what is learnt and what is shown for the
    // same entries, including the folder named ".".
    view().note(RelPath(dir), listing);
    view().merge(RelPath(dir), listing);
    EXPECT_EQ(names(listing), (std::vector<std::string>{"ok"})) << "in '" << dir << "'";
  }
  // Only the two good names were learnt; the root never became a file.
  auto s = engine->state();
  // Six of the seven entries are bad, so exactly two observations may exist across both folders.
  EXPECT_EQ(s->ledger.observations.size(), 2u);
  EXPECT_TRUE(s->ledger.observations.contains(RelPath("ok")));
  EXPECT_TRUE(s->ledger.observations.contains(RelPath("d/ok")));
}

TEST_F(ViewTest, NoteLearnsOnlyWhatNoCacheCopyOrPendingWorkContradicts) {
  spin();
  copy("d/same", "abcd", 40);
  // other's copy holds 6 bytes while the listing will say 4, so the two contradict.
  copy("d/other", "abcdef", 40);
  copy("d/local", "zz", 40);
  // Our upload stored at 50 what the copy written at 40 holds; a listing
  // fetched before it still names the version stored at 40.
  copy("d/uploaded", "abcd", 40);
  observe("d/uploaded", {4, 50});
  // Pending work on local and removed contradicts whatever the listing says of them.
  engine->record(op::Write{RelPath("d/local")});
  engine->record(op::Remove{RelPath("d/removed")});
  // The listing deliberately disagrees with d/uploaded's observation {4, 50} by naming {4, 40}.
  std::vector<FileInfo> listing{file("same", 4, 40),  file("other", 4, 40), file("none", 9, 90),
                                file("local", 4, 40), file("removed", 1, 1), file("uploaded", 4, 40),
                                folder("sub")};
  view().note(RelPath("d"), listing);
  struct Case {
    const char* path;
    std::optional<Observation> expected;
  };
  // same agrees with its copy and is learnt. none has no copy and no work, so the listing is taken
  // as {9, 90}. other, local and removed are contradicted. uploaded keeps {4, 50} although its
  // copy matches the older listing. The folder sub is not recorded.
  for (const auto& c : {Case{"d/same", Observation{4, 40}}, Case{"d/other", std::nullopt},
                        Case{"d/none", Observation{9, 90}}, Case{"d/local", std::nullopt},
                        Case{"d/removed", std::nullopt}, Case{"d/uploaded", Observation{4, 50}},
                        Case{"d/sub", std::nullopt}})
    EXPECT_EQ(observed(c.path), c.expected) << c.path;
}

TEST_F(ViewTest, AStaleCacheCopyIsNotServedAsCurrent) {
  spin();
  // The copy was current for the old version; the server now has another.
  observe("d/f", {4, 40});
  copy("d/f", "abcd", 40);
  // The listing says {6, 60} but the copy matches the old {4, 40}, so note leaves the ledger
  // unchanged.
  view().note(RelPath("d"), {file("f", 6, 60)});
  EXPECT_EQ(observed("d/f"), (Observation{4, 40}));
  // current holds only when the copy matches the remote version asked about: 4 bytes at 40 fits
  // {4, 40} but not {6, 60}.
  EXPECT_FALSE(view().current(RelPath("d/f"), {6, 60}));
  EXPECT_TRUE(view().current(RelPath("d/f"), {4, 40}));
}

TEST_F(ViewTest, CurrentAndUntracked) {
  spin();
  observe("match", {1, 1});
  copy("match", "x", 1);
  observe("nocopy", {1, 1});
  observe("dir", {1, 1});
  std::filesystem::create_directories(dir / "cache" / "dir");
  engine->record(op::Create{RelPath("new")});
  copy("new", "local", 1);
  // Local content whose copy a conflict moved to its conflicted copy's name.
  engine->record(op::Create{RelPath("aside")});
  struct Case {
    const char* path;
    Observation remote;
    bool current;
    bool untracked;
  };
  // match is current only for its own {1, 1}. nocopy has no copy and dir has a directory where the
  // copy should be, so neither is current. new has pending work and a copy, so any remote version
  // counts as current. aside has work but no copy. Only unknown has neither an observation nor
  // work, which makes it the sole untracked path.
  for (const auto& c : {Case{"match", {1, 1}, true, false}, Case{"match", {1, 2}, false, false},
                        Case{"nocopy", {1, 1}, false, false}, Case{"dir", {1, 1}, false, false},
                        Case{"new", {5, 5}, true, false}, Case{"aside", {5, 5}, false, false},
                        Case{"unknown", {1, 1}, false, true}}) {
    EXPECT_EQ(view().current(RelPath(c.path), c.remote), c.current) << c.path;
    EXPECT_EQ(view().untracked(RelPath(c.path)), c.untracked) << c.path;
  }
}

TEST_F(ViewTest, RememberedListsFilesThenFolders) {
  spin();
  // "b" and "bb" share a prefix, so paths must be grouped by whole components and not by string
  // prefix.
  for (const char* p : {"a", "b/c", "b/d/e", "z", "bb/q"}) observe(p, {2, 20});
  auto root = view().remembered(RelPath());
  // Files come first (a, z), then folders (b, bb) derived from deeper observations. The file entry
  // takes size 2 and mtime 20 from its observation.
  EXPECT_EQ(names(root), (std::vector<std::string>{"a", "z", "b/", "bb/"}));
  EXPECT_EQ(root[0].size, 2u);
  EXPECT_EQ(root[0].mtime, Clock::time_point(std::chrono::seconds(20)));
  // Below b: the file c, and the folder d derived from b/d/e. bb/q is not under b.
  EXPECT_EQ(names(view().remembered(RelPath("b"))), (std::vector<std::string>{"c", "d/"}));
  // a is a file, so asking for its children yields nothing.
  EXPECT_TRUE(view().remembered(RelPath("a")).empty());
}

TEST_F(ViewTest, PendingMetadataOnlyForLocalContent) {
  spin();
  copy("mine", "hello", 7);
  copy("theirs", "hello", 7);
  // mine has a copy and a pending Write, so its metadata comes from the copy: 5 bytes for "hello".
  engine->record(op::Write{RelPath("mine")});
  engine->record(op::Write{RelPath("gone")});
  auto meta = view().pending_metadata(RelPath("mine"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->st_size, 5);
  // theirs has a copy but no pending work, and gone has work but no copy; neither yields metadata.
  EXPECT_FALSE(view().pending_metadata(RelPath("theirs")));
  EXPECT_FALSE(view().pending_metadata(RelPath("gone")));
}

TEST_F(ViewTest, UpstreamFollowsAChainOfMoves) {
  spin();
  observe("a", {3, 3});
  engine->record(op::Move{RelPath("a"), RelPath("b")});
  engine->record(op::Move{RelPath("b"), RelPath("c")});
  // The moves a to b and b to c are traced back from c to a, the path the ledger knows.
  EXPECT_EQ(engine->upstream_of(RelPath("c")), RelPath("a"));
  // a is only ever a move's source, and zzz was never touched, so neither has an upstream path.
  EXPECT_EQ(engine->upstream_of(RelPath("a")), std::nullopt);
  EXPECT_EQ(engine->upstream_of(RelPath("zzz")), std::nullopt);
}

}  // namespace
