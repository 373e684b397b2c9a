// The cache tree: the private cache folder, cache-copy paths that stay
// inside it whatever bytes a path holds, the engine's relocate and settled
// notices, and the adapter's opening of its local stores.

#include "korvel_linux/adapter/cache_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "korvel_linux/adapter/local.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_core::IoError;
using korvel_core::async::clock::ManualClock;
using korvel_core::path::RelPath;
using korvel_core::remote::file::FileInfo;
using korvel_linux::adapter::CacheTree;
using korvel_linux::adapter::MetadataEntry;
using korvel_test::read_file;
using korvel_test::TempDir;
using korvel_test::write_file;

// Tests CacheTree against real folders in a temporary directory. create must make an owner-only
// cache folder, and copy_of must map any relative path to a place under it. relocate moves copies
// without touching the listings. settled expires the listing of a file's parent folder. open_local
// rebuilds hidden folders from the deletion queue file. Helpers read permission bits, set the
// process umask for one scope, and list a folder's contents. A ManualClock supplies the time, so
// listing ages are set by hand.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask 07777 keeps the setuid, setgid and sticky bits as well, so an expected 0700 fails if
  // any of them is set.
  return st.st_mode & 07777;
}

class Umask {
 public:
  // umask returns the previous mask, and the destructor restores it even when an ASSERT leaves the
  // test early.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Every file and folder below `dir`, as paths relative to it.
std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> out;
  // Yields relative names such as "cache/docs/private.txt".
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// A failed create is reported as a test failure before the value is taken.
CacheTree make_tree(const fs::path& data, std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>()) {
  auto tree = CacheTree::create(data, std::move(clock));
  EXPECT_TRUE(tree) << tree.error().to_string();
  return std::move(tree).value();
}

TEST(CacheTreeCreate, MakesAnOwnerOnlyCacheFolderBesideTheLedger) {
  Umask none(0);  // the mode must come from the code, not from the umask
  TempDir tmp;
  const fs::path data = tmp / "deep/data";
  CacheTree tree = make_tree(data);
  EXPECT_EQ(tree.cache_root(), data / "cache");
  EXPECT_EQ(tree.ledger_path(), data / "korvel.db");
  ASSERT_TRUE(fs::is_directory(data / "cache"));
  EXPECT_EQ(mode_of(data / "cache"), 0700u);
  // Neither deep nor data exists beforehand, so create makes the missing data folder and gives it
  // mode 0700 as well.
  EXPECT_EQ(mode_of(data), 0700u) << "a missing data folder is made private as well";
}

TEST(CacheTreeCreate, TightensACacheFolderLeftOpenByAnEarlierRun) {
  TempDir tmp;
  fs::create_directories(tmp / "cache/docs");
  write_file(tmp / "cache/docs/private.txt", "secret");
  ::chmod((tmp / "cache").c_str(), 0755);
  make_tree(tmp.path());
  EXPECT_EQ(mode_of(tmp / "cache"), 0700u);
  EXPECT_EQ(read_file(tmp / "cache/docs/private.txt"), "secret") << "the copies stay";
}

TEST(CacheTreeCreate, FailsWhenTheCacheNameIsTakenByAFile) {
  TempDir tmp;
  // A regular file at the cache name makes create fail with ENOTDIR rather than replace it.
  write_file(tmp / "cache", "");
  auto tree = CacheTree::create(tmp.path());
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().code(), ENOTDIR);
}

TEST(CacheTreePaths, PathsWithUnusualBytesStayInsideTheCacheFolder) {
  TempDir tmp;
  CacheTree tree = make_tree(tmp.path());
  const fs::path& root = tree.cache_root();
  // The inputs include climbing pieces, absolute paths, backslashes, invalid UTF-8, embedded NULs
  // (built with an explicit length so the NUL stays in the string), repeated slashes and
  // shell-like text.
  const std::string texts[] = {
      "../../etc/passwd", "a/../../b", "/abs/olute", "a/./b/.", "..\\..\\x", "\xff\xfe/\x80", "-rf", "a\nb",
      " ", "...", std::string("a/\0/b", 5), std::string("x\0y/z", 5), "a//b///c", "~/.ssh", "$HOME",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // Each case under its own folder, as the climbing pieces would be
    // harmless at the top anyway.
    const std::string text = std::to_string(i) + "/" + texts[i];
    SCOPED_TRACE(::testing::PrintToString(text));
    const RelPath rel(text);
    auto copy = tree.copy_of(rel);
    ASSERT_TRUE(copy);
    // lexically_relative works on the text alone. A copy outside the root would show up as a
    // leading "..".
    const fs::path inside = copy->lexically_relative(root);
    ASSERT_FALSE(inside.empty());
    EXPECT_EQ(*inside.begin(), std::to_string(i)) << "a piece climbed out of its folder";
    for (const auto& piece : inside) {
      EXPECT_NE(piece, "..");
      EXPECT_NE(piece, ".");
    }
    // The root maps to the cache folder itself, which relocate refuses, so no file is written for
    // it.
    if (rel.is_root()) continue;
    // A real copy made there, moved elsewhere and back, never lands outside.
    fs::create_directories(copy->parent_path());
    write_file(*copy, text);
    const RelPath moved("moved/" + text);
    ASSERT_TRUE(tree.relocate(rel, moved));
    ASSERT_TRUE(tree.relocate(moved, rel));
    EXPECT_EQ(read_file(*copy), text);
  }
  // Anything that copy_of or relocate put outside the cache folder shows up in the failure
  // message.
  std::set<std::string> outside = tree_of(tmp.path());
  std::erase_if(outside, [](const std::string& p) { return p == "cache" || p.starts_with("cache/"); });
  EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
}

TEST(CacheTreePaths, RootIsTheFolderItselfAndHasNoCopyToMove) {
  TempDir tmp;
  CacheTree tree = make_tree(tmp.path());
  EXPECT_EQ(tree.copy_of(RelPath()).value(), tree.cache_root());
  EXPECT_EQ(tree.copy_of(RelPath("a/b")).value(), tree.cache_root() / "a" / "b");
  write_file(tmp / "cache/f", "x");
  // Moving from the root or onto the root fails with EINVAL, and both the folder and the file stay
  // as they were.
  for (auto [from, to] : {std::pair{RelPath(), RelPath("x")}, std::pair{RelPath("f"), RelPath()}}) {
    auto moved = tree.relocate(from, to);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), EINVAL);
  }
  EXPECT_TRUE(fs::is_directory(tree.cache_root()));
  EXPECT_EQ(read_file(tmp / "cache/f"), "x");
}

TEST(CacheTreeRelocate, MovesTheCopyCreatingTheTargetsFolders) {
  TempDir tmp;
  CacheTree tree = make_tree(tmp.path());
  fs::create_directories(tmp / "cache/docs");
  write_file(tmp / "cache/docs/report.pdf", "local version");
  // Neither docs/new nor docs/new/deeper exists, so relocate has to create both. The name also
  // holds spaces and parentheses.
  const RelPath conflict("docs/new/deeper/report (conflicted copy from host).pdf");
  ASSERT_TRUE(tree.relocate(RelPath("docs/report.pdf"), conflict));
  EXPECT_FALSE(fs::exists(tmp / "cache/docs/report.pdf"));
  EXPECT_EQ(read_file(tree.copy_of(conflict).value()), "local version");
  EXPECT_EQ(tree.listings().size(), 0u) << "moving a copy leaves the listings alone";
}

TEST(CacheTreeRelocate, MissingSourceFailsWithNotFound) {
  TempDir tmp;
  CacheTree tree = make_tree(tmp.path());
  auto moved = tree.relocate(RelPath("gone.txt"), RelPath("elsewhere/gone.txt"));
  ASSERT_FALSE(moved);
  // The failure is checked by kind, not by errno.
  EXPECT_EQ(moved.error().kind(), IoError::Kind::NotFound);
}

TEST(CacheTreeSettled, ExpiresTheParentsListingOnlyWhereOneIsKept) {
  TempDir tmp;
  auto clock = std::make_shared<ManualClock>();
  CacheTree tree = make_tree(tmp.path(), clock);
  auto& listings = tree.listings();
  // Stores a one-file listing for the root and for a/b. Storing leaves each generation at 0, as
  // the checks below show.
  for (const RelPath& dir : {RelPath(), RelPath("a/b")}) {
    auto snap = listings.begin(dir);
    FileInfo f;
    f.name = "f";
    ASSERT_TRUE(listings.store(dir, snap.generation, {f}).stored);
  }

  // The parent of a top-level file is the root. settled raises its generation from 0 to 1 and
  // moves fetched back 5 s; a/b stays at 0.
  tree.settled(RelPath("top.txt"), std::nullopt);
  EXPECT_EQ(listings.entry(RelPath())->generation, 1u) << "a top-level file's folder is the root";
  EXPECT_EQ(listings.entry(RelPath())->fetched, clock->now() - 5s);
  EXPECT_EQ(listings.entry(RelPath("a/b"))->generation, 0u);

  // Passing a time instead of nullopt still expires the parent, so a new begin on a/b is not
  // fresh.
  tree.settled(RelPath("a/b/c.txt"), fs::file_time_type::clock::now());
  EXPECT_EQ(listings.entry(RelPath("a/b"))->generation, 1u);
  EXPECT_FALSE(listings.begin(RelPath("a/b")).fresh);

  // A folder that was never listed gets no entry at all.
  tree.settled(RelPath("never/listed.txt"), std::nullopt);
  EXPECT_FALSE(listings.entry(RelPath("never")));
}

TEST(CacheTreeSettled, CopiesShareOneListingCache) {
  TempDir tmp;
  CacheTree adapter_copy = make_tree(tmp.path());
  // Both copies share one listing cache. drop through one copy and settled through the other each
  // raise the root's generation once, giving 2.
  const CacheTree engine_copy = adapter_copy;  // the engine owns its own copy
  adapter_copy.drop(RelPath(), "x", false);
  // settled is reached through the LocalStore interface.
  const korvel_core::port::LocalStore& store = engine_copy;
  store.settled(RelPath("y"), std::nullopt);
  EXPECT_EQ(adapter_copy.listings().entry(RelPath())->generation, 2u);
}

TEST(CacheTreeDevice, IsTheHostName) {
  TempDir tmp;
  CacheTree tree = make_tree(tmp.path());
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(static_cast<const korvel_core::port::LocalStore&>(tree).device(), std::string(u.nodename));
}

TEST(OpenLocal, QueuedFoldersAreHiddenRightAfterARestart) {
  TempDir tmp;
  // open_local turns "a" into a tombstone in the root and "b/c" into a tombstone for "c" in folder
  // b.
  write_file(tmp / "rmdir.json", R"(["a","b/c"])");
  auto local = korvel_linux::adapter::open_local(tmp.path());
  ASSERT_TRUE(local) << local.error().to_string();
  auto& listings = local->tree.listings();
  EXPECT_EQ(listings.entry(RelPath())->tombstones, (MetadataEntry::Tombstones{{"a", true}}));
  auto b = listings.entry(RelPath("b"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tombstones, (MetadataEntry::Tombstones{{"c", true}}));
  // Folder b gets an entry at generation 1 without any listing being fetched.
  EXPECT_EQ(b->generation, 1u);
  EXPECT_FALSE(b->listing);
  EXPECT_EQ(local->deletes.dirs(), (std::set<RelPath>{RelPath("a"), RelPath("b/c")}));
  EXPECT_TRUE(fs::is_directory(tmp / "cache"));

  // A listing of the root that still shows the folder hides it.
  auto snap = listings.begin(RelPath());
  FileInfo a;
  a.name = "a";
  a.is_dir = true;
  // A later listing of the root that still shows folder "a" comes back empty, because the
  // tombstone filters it out.
  EXPECT_TRUE(listings.store(RelPath(), snap.generation, {a}).listing.empty());
}

TEST(OpenLocal, FailsWhenTheCacheFolderCannotBeMade) {
  TempDir tmp;
  // A file at the cache name fails open_local with ENOTDIR, even when the queue file is valid.
  write_file(tmp / "cache", "");
  write_file(tmp / "rmdir.json", R"(["a"])");
  auto local = korvel_linux::adapter::open_local(tmp.path());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code(), ENOTDIR);
}

}  // namespace
