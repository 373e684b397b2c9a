// Cache control: pins, the keep list, unpinning, pruning and eviction.

#include "korvel_core/engine/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "engine/gates/gates.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "support/engine_fixture.hpp"
#include "support/eventually.hpp"

namespace {

using namespace korvel_test;
namespace fs = std::filesystem;
namespace op = korvel_core::model::op;
using korvel_core::log::Capture;
using korvel_core::log::Level;

// Every file and folder under `root`, as relative texts ("d/" for folders).
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).generic_string();
    out.insert(it->is_directory() ? rel + "/" : rel);
  }
  return out;
}

class CacheTest : public EngineFixture {
 protected:
  engine::cache::Cache cache() { return engine::cache::Cache(engine); }
  fs::path root() { return dir / "cache"; }
  void files(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
      fs::create_directories((root() / p).parent_path());
      write_file(root() / p, p);
    }
  }
};

TEST_F(CacheTest, PinsCoverTheirSubtreeAndNeverNest) {
  spin();
  cache().pin(RelPath("a"));
  cache().pin(RelPath("a/b"));
  EXPECT_EQ(engine->state()->ledger.pins, (std::set<RelPath>{RelPath("a")}));
  cache().pin(RelPath("x/y"));
  cache().pin(RelPath("x"));
  EXPECT_EQ(engine->state()->ledger.pins, (std::set<RelPath>{RelPath("a"), RelPath("x")}));
  struct Case {
    const char* path;
    bool pinned;
  };
  for (auto c : {Case{"a", true}, Case{"a/b/c", true}, Case{"ab", false}, Case{"x/y", true}, Case{"", false},
                 Case{"y", false}})
    EXPECT_EQ(cache().pinned(RelPath(c.path)), c.pinned) << c.path;
  // A pinned root pins the whole tree.
  cache().pin(RelPath());
  EXPECT_TRUE(cache().pinned(RelPath("anything/below")));
  // Every pin asks for a sweep.
  EXPECT_TRUE(eventually([&] { return script->sweeps() == 5; }));
}

TEST_F(CacheTest, KeepHoldsPinsPlansUnsentEditsNotYetPlannedAndFilesOpenForWriting) {
  spin();
  cache().pin(RelPath("p"));
  engine->record(op::Create{RelPath("planned")});
  engine->step(0, true);  // folded into a plan
  // Still in the debounce: no plan names it yet.
  engine->record(op::Write{RelPath("debounced")});
  // Held by an open writer.
  engine->state()->write_opened(RelPath("held"));
  engine->record(op::Write{RelPath("held")});
  // Open for writing, not written yet: its descriptors write into the copy.
  engine->state()->write_opened(RelPath("open"));
  engine->step(0, true);
  std::set<fs::path> keep;
  for (auto& p : cache().keep()) keep.insert(p);
  for (const char* p : {"p", "planned", "debounced", "held", "open"})
    EXPECT_TRUE(keep.contains(root() / p)) << p;

  files({"p/a", "planned", "debounced", "held", "open", "other", "d/e"});
  ASSERT_TRUE(cache().evict(root()));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"p/", "p/a", "planned", "debounced", "held", "open"}));
}

TEST_F(CacheTest, PruneComparesByComponents) {
  TempDir tmp;
  auto r = tmp.path();
  for (const char* p : {"docs/a.txt", "docs/b.txt", "docs/sub/c", "report.pdf", "report.pdf.3.part", "keepdir/x/y",
                        "keepdir/x.part", "empty/"}) {
    std::string s = p;
    if (s.back() == '/') {
      fs::create_directories(r / s);
      continue;
    }
    fs::create_directories((r / p).parent_path());
    write_file(r / p, "x");
  }
  fs::create_symlink("/etc", r / "link");
  ASSERT_TRUE(engine::cache::prune_dir(r, {r / "docs/a.txt", r / "report.pdf", r / "keepdir", r / "missing/deep"}));
  EXPECT_EQ(tree(r), (std::set<std::string>{"docs/", "docs/a.txt", "report.pdf", "keepdir/", "keepdir/x/",
                                            "keepdir/x/y", "keepdir/x.part"}));
  EXPECT_TRUE(fs::exists("/etc"));
  // An empty keep list leaves the folder itself, empty.
  ASSERT_TRUE(engine::cache::prune_dir(r, {}));
  EXPECT_TRUE(fs::is_directory(r));
  EXPECT_TRUE(tree(r).empty());
}

// A folder's cache copy follows its move: over the copy of the empty folder
// it replaces during a rename; at a start that finishes a cut move, only
// where the target holds nothing, since a copy there with files in it could
// be all that is left of them.
TEST_F(CacheTest, AFolderCopyFollowsItsMoveAndAStartNeverRemovesFilesForIt) {
  struct Case {
    const char* name;
    bool cut;
    std::vector<std::string> before;  // folders end in "/"
    bool ok;
    std::set<std::string> after;
    bool over = false;  // the target holds nothing the journal names
  };
  const Case cases[] = {
      {"rename", false, {"a/x", "a/s/y"}, true, {"b/", "b/x", "b/s/", "b/s/y"}},
      {"rename onto an empty folder's copy", false, {"a/x", "b/old.7.part"}, true, {"b/", "b/x"}},
      {"rename of a folder without a copy", false, {"b/stale"}, true, {}},
      {"start, copy still under the old name", true, {"a/x", "b/"}, true, {"b/", "b/x"}},
      {"start, copy followed already", true, {"b/x"}, true, {"b/", "b/x"}},
      {"start, both names hold files", true, {"a/x", "a/s/z", "b/y", "b/s/w"}, true,
       {"b/", "b/x", "b/s/", "b/s/w", "b/s/z", "b/y"}},
      {"start, both names hold a file of one name", true, {"a/x", "a/s/z", "b/x"}, false,
       {"a/", "a/x", "b/", "b/s/", "b/s/z", "b/x"}},
      {"take-back over a file fetched under the old name", true, {"a/x", "a/s/z", "b/x"}, true,
       {"b/", "b/s/", "b/s/z", "b/x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto r = tmp.path();
    for (const auto& p : c.before) {
      if (p.back() == '/') {
        fs::create_directories(r / p);
        continue;
      }
      fs::create_directories((r / p).parent_path());
      write_file(r / p, p);
    }
    const auto followed = engine::cache::follow_folder_move(r, RelPath("a"), RelPath("b"), c.cut, c.over);
    EXPECT_EQ(static_cast<bool>(followed), c.ok);
    EXPECT_EQ(tree(r), c.after);
    // The moved copy wins but where both names hold a file of one name and
    // the target's may hold what the journal names.
    if (c.after.contains("b/x")) {
      const bool kept = std::find(c.before.begin(), c.before.end(), "a/x") == c.before.end() || (!c.ok && c.cut);
      EXPECT_EQ(read_file(r / "b/x"), kept ? "b/x" : "a/x");
    }
  }
}

TEST_F(CacheTest, UnpinRemovesWhatNothingKeepsAndSparesApplicationDownloads) {
  spin();
  cache().pin(RelPath("d"));
  files({"d/a", "d/sub/b", "d/edited", "d/planned", "outside"});
  engine->record(op::Write{RelPath("d/edited")});
  engine->state()->ledger.observe(RelPath("d/planned"), {1, 1});
  engine->record(op::Remove{RelPath("d/planned")});
  engine->step(0, true);
  // A download an application started under the folder.
  auto [tx, rx] = async::watched::channel(engine::download::Progress{});
  auto reader = std::make_shared<engine::download::Reader>(rx, -1);
  {
    auto& readers = engine->transfers().readers;
    std::lock_guard g(readers.mutex);
    readers.map.emplace(RelPath("d/opened"), reader);
  }
  Capture log;
  cache().unpin(RelPath("d"));
  EXPECT_FALSE(cache().pinned(RelPath("d/a")));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"d/", "d/edited", "d/planned", "outside"}));
  EXPECT_FALSE(reader->cancel.load());
  EXPECT_TRUE(log.contains(Level::Info, "unpinned d"));

  // Unpinning below a pinned folder removes nothing.
  cache().pin(RelPath("x"));
  files({"x/y/z"});
  cache().unpin(RelPath("x/y"));
  EXPECT_TRUE(fs::exists(root() / "x/y/z"));
  EXPECT_TRUE(cache().pinned(RelPath("x/y")));
  // A path without a cache copy only logs.
  cache().unpin(RelPath("nothing"));
  EXPECT_TRUE(log.contains(Level::Info, "unpinned nothing"));
}

// A download entering its part file while `unpin` prunes: its name is
// entered before the file and its folders are made, and not yet in the
// readers map. The prune spares the file and the folders leading to it,
// while a folder nothing leads to goes whole.
TEST_F(CacheTest, UnpinSparesThePartFileOfADownloadStillStarting) {
  spin();
  cache().pin(RelPath("d"));
  files({"d/a", "d/new/f.7.part", "d/old/g"});
  auto& readers = engine->transfers().readers;
  {
    std::lock_guard g(readers.mutex);
    readers.parts.insert(engine::gates::part_key(root() / "d/new/f.7.part"));
  }
  cache().unpin(RelPath("d"));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"d/", "d/new/", "d/new/f.7.part"}));
  // Once the download has ended, the next prune takes the folder too.
  {
    std::lock_guard g(readers.mutex);
    readers.parts.clear();
  }
  cache().pin(RelPath("d"));
  cache().unpin(RelPath("d"));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"d/"}));
}

TEST_F(CacheTest, EvictSetsTheCacheAsideAfterAnUnreadableLedger) {
  spin();
  files({"a", "b/c"});
  engine->state()->ledger.unreadable = true;
  Capture log;
  ASSERT_TRUE(cache().evict(root()));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(tree(root()).empty());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("cache.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(tree(aside[0]), (std::set<std::string>{"a", "b/", "b/c"}));
  EXPECT_TRUE(log.contains(
      Level::Error, "the ledger was unreadable; moving the cache to " + aside[0].string() + " instead of pruning it"));
  // The flag is spent: the next eviction prunes.
  files({"x"});
  ASSERT_TRUE(cache().evict(root()));
  EXPECT_TRUE(tree(root()).empty());
}

// A ledger made afresh vouches for none of the files already in the cache:
// they may be edits whose journal went with the old ledger file. The cache
// is then set aside, with a warning that says where, unless it holds no file
// at all (an ordinary first start). A ledger kept from an earlier run prunes.
TEST_F(CacheTest, EvictSetsTheCacheAsideWhenANewLedgerFindsFilesInIt) {
  struct Case {
    const char* name;
    bool ledger_kept;
    std::vector<std::string> cached;  // "d/" for a folder
    bool aside;
  };
  const Case cases[] = {
      {"a new ledger beside cached files", false, {"a", "b/c"}, true},
      {"a new ledger beside an empty cache", false, {}, false},
      {"a new ledger beside empty folders", false, {"d/", "d/e/"}, false},
      {"a kept ledger beside cached files", true, {"a", "b/c"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (engine) {
      auto status = engine->scheduler().status();
      engine.reset();
      ASSERT_TRUE(eventually([&] { return status.sender_gone(); }));
    }
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    if (c.ledger_kept) {
      ASSERT_TRUE(engine::ledger::Ledger::open(dir / "korvel.db"));
    }
    std::set<std::string> expected;
    for (const auto& p : c.cached) {
      if (p.ends_with('/')) {
        fs::create_directories(root() / p);
      } else {
        fs::create_directories((root() / p).parent_path());
        write_file(root() / p, p);
      }
      for (fs::path q = p; !q.empty(); q = q.parent_path()) expected.insert(q == p ? p : q.string() + "/");
    }
    Capture log;
    spin();
    ASSERT_TRUE(cache().evict(root()));

    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_TRUE(tree(root()).empty());
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("cache.")) aside.push_back(e.path());
    std::vector<std::string> warnings;
    for (const auto& r : log.records())
      if (r.level <= Level::Warn) warnings.push_back(r.message);
    if (c.aside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(aside[0].filename().string().starts_with("cache.orphaned-"));
      EXPECT_EQ(tree(aside[0]), expected);
      EXPECT_EQ(warnings,
                std::vector<std::string>{"the ledger was created afresh beside a cache holding files; "
                                         "moving the cache to " +
                                         aside[0].string() + " instead of pruning it"});
    } else {
      EXPECT_EQ(aside, std::vector<fs::path>{});
      EXPECT_EQ(warnings, std::vector<std::string>{});
    }
  }
}

TEST_F(CacheTest, EvictTouchesNothingWhileTheLedgerFileWasLeftUnread) {
  spin();
  files({"a", "b/c"});
  write_file(dir / "unread.db", "");
  engine->state()->ledger = engine::ledger::Ledger::left_in_place(dir / "unread.db");
  ASSERT_TRUE(cache().evict(root()));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"a", "b/", "b/c"}));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("cache.unreadable-"));
}

}  // namespace
