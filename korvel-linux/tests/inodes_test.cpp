// The mount's inode table and child-name rule: numbering, lookup counts,
// renames, removals and forgetting.

#include "korvel_linux/wire/inodes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "korvel_linux/wire/wire.hpp"

namespace {

using korvel_core::path::RelPath;
using korvel_linux::wire::InodeTable;
using korvel_linux::wire::Wire;

RelPath P(const char* s) { return RelPath(s); }

TEST(InodeTable, NumbersPathsInTheOrderFirstSeenAndKeepsThem) {
  InodeTable t;
  EXPECT_EQ(t.find(RelPath()), 1u);
  EXPECT_EQ(t.path(1), RelPath());
  EXPECT_EQ(t.ino(P("a")), 2u);
  EXPECT_EQ(t.ino(P("b/c")), 3u);
  EXPECT_EQ(t.ino(P("a")), 2u);
  EXPECT_EQ(t.path(3), P("b/c"));
  EXPECT_FALSE(t.path(4));
  EXPECT_EQ(t.lookups(2), 0u) << "numbering alone counts no lookup";
}

// Every path names the number that names it, and the other way round; an
// orphan has neither.
void expect_consistent(const InodeTable& t) {
  t.for_each_path([&](const RelPath& p, std::uint64_t n) {
    EXPECT_EQ(t.path(n), p) << p;
    EXPECT_FALSE(t.orphaned(n)) << p;
  });
}

// The kernel lets go of a number when a change notice drops its entry or
// under memory pressure; the file is still the same file.
TEST(InodeTable, ForgottenNumberKeepsItsPath) {
  InodeTable t;
  auto n = t.ino(P("f"));
  t.bump(n);
  t.bump(n);
  t.forget(n, 1);
  EXPECT_EQ(t.lookups(n), 1u);
  t.forget(n, 5);  // more than held: down to none, not wrapped
  EXPECT_EQ(t.lookups(n), 0u);
  EXPECT_EQ(t.path(n), P("f"));
  EXPECT_EQ(t.ino(P("f")), n) << "looked up again, the path has its old number";
  t.bump(n);
  EXPECT_EQ(t.lookups(n), 1u);
  expect_consistent(t);
}

// What moves or goes through the mount after the kernel let go of it.
TEST(InodeTable, ForgottenNumbersFollowRenamesAndGoWithRemovals) {
  InodeTable t;
  auto dir = t.ino(P("d"));
  auto file = t.ino(P("d/f"));
  auto other = t.ino(P("o"));
  for (auto n : {dir, file, other}) t.bump(n);
  for (auto n : {dir, file, other}) t.forget(n, 1);

  t.remap(P("d"), P("e"));
  EXPECT_EQ(t.find(P("e")), dir);
  EXPECT_EQ(t.find(P("e/f")), file);
  EXPECT_FALSE(t.find(P("d/f")));
  expect_consistent(t);

  // Replaced or removed while the kernel holds nothing: gone at once, and
  // the name's next file is a new one.
  t.remap(P("o"), P("e/f"));
  EXPECT_FALSE(t.path(file));
  EXPECT_FALSE(t.orphaned(file));
  EXPECT_EQ(t.find(P("e/f")), other);
  t.orphan(P("e"));
  EXPECT_FALSE(t.path(dir));
  EXPECT_FALSE(t.path(other));
  EXPECT_FALSE(t.orphaned(dir));
  auto fresh = t.ino(P("e"));
  EXPECT_GT(fresh, other);
  expect_consistent(t);
}

TEST(InodeTable, ForgetOfTheRootOrOfAnUncountedNumberChangesNothing) {
  InodeTable t;
  auto listed = t.ino(P("listed"));  // numbered by a listing, never counted
  t.forget(1, 10);
  t.forget(listed, 10);
  t.forget(999, 1);
  EXPECT_EQ(t.path(1), RelPath());
  EXPECT_EQ(t.path(listed), P("listed"));
  t.bump(1);
  EXPECT_EQ(t.lookups(1), 0u);
}

TEST(InodeTable, RenamedFolderKeepsTheNumbersOfEverythingKnownBelowIt) {
  InodeTable t;
  auto dir = t.ino(P("d"));
  auto file = t.ino(P("d/x/f"));
  auto sibling = t.ino(P("dd"));
  t.remap(P("d"), P("e/d2"));
  EXPECT_EQ(t.path(dir), P("e/d2"));
  EXPECT_EQ(t.path(file), P("e/d2/x/f"));
  EXPECT_EQ(t.find(P("e/d2/x/f")), file);
  EXPECT_FALSE(t.find(P("d/x/f")));
  EXPECT_EQ(t.path(sibling), P("dd")) << "a name that only starts like the folder stays";
}

// A process holding the replaced file open must not reach the file that took
// its name, and the kernel forgetting that old number must not take the
// name from its new owner.
TEST(InodeTable, RenameOntoAnExistingNameOrphansTheReplacedNumber) {
  InodeTable t;
  auto target = t.ino(P("t"));
  t.bump(target);
  auto moved = t.ino(P("tmp"));
  t.bump(moved);
  t.remap(P("tmp"), P("t"));
  EXPECT_FALSE(t.path(target)) << "the replaced number no longer names t";
  EXPECT_TRUE(t.orphaned(target));
  EXPECT_EQ(t.path(moved), P("t"));
  EXPECT_EQ(t.ino(P("t")), moved);

  t.forget(target, 1);
  EXPECT_FALSE(t.orphaned(target));
  EXPECT_FALSE(t.path(target)) << "a forgotten orphan is gone for good";
  EXPECT_EQ(t.find(P("t")), moved) << "forgetting the old number left the new owner alone";
  EXPECT_EQ(t.path(moved), P("t"));
  t.forget(moved, 1);
  EXPECT_EQ(t.find(P("t")), moved);
  expect_consistent(t);
}

TEST(InodeTable, RemovedNameGetsAFreshNumberWhenItComesBack) {
  InodeTable t;
  auto dir = t.ino(P("d"));
  t.bump(dir);
  auto inside = t.ino(P("d/f"));
  t.bump(inside);
  auto uncounted = t.ino(P("d/g"));
  t.orphan(P("d"));
  EXPECT_TRUE(t.orphaned(dir));
  EXPECT_TRUE(t.orphaned(inside));
  EXPECT_FALSE(t.orphaned(uncounted)) << "a number the kernel never held just goes";
  EXPECT_FALSE(t.path(uncounted));
  auto fresh = t.ino(P("d"));
  EXPECT_NE(fresh, dir);
  EXPECT_EQ(t.path(fresh), P("d"));
  t.forget(dir, 1);
  EXPECT_FALSE(t.orphaned(dir));
  EXPECT_EQ(t.find(P("d")), fresh);
  expect_consistent(t);
}

// A large folder's numbers, most of them removed again in an order that
// is not the order they came in, and the folder renamed: every number left
// is still found by its path and its path by it, and no removed one is.
TEST(InodeTable, ThousandsOfNumbersStayFoundThroughRemovalsAndARename) {
  InodeTable t;
  std::map<std::string, std::uint64_t> want;  // file name -> number
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "f" + std::to_string(i);
    want[name] = t.ino(P("big").join(name));
  }
  const auto big = t.ino(P("big"));
  for (int i = 0; i < 5000; i += 1 + i % 3) {
    const std::string name = "f" + std::to_string((i * 7919) % 5000);
    if (!want.count(name)) continue;
    t.orphan(P("big").join(name));
    want.erase(name);
  }
  t.remap(P("big"), P("moved"));
  EXPECT_EQ(t.find(P("moved")), big);
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_FALSE(t.find(P("big").join(name))) << name;
    auto it = want.find(name);
    if (it == want.end()) {
      EXPECT_FALSE(t.find(P("moved").join(name))) << name;
      continue;
    }
    EXPECT_EQ(t.find(P("moved").join(name)), it->second) << name;
    EXPECT_EQ(t.path(it->second), P("moved").join(name)) << name;
  }
  expect_consistent(t);
  // Numbers handed out after all that are new ones, found both ways too.
  const auto late = t.ino(P("moved/late"));
  EXPECT_GT(late, big);
  EXPECT_EQ(t.path(late), P("moved/late"));
}

TEST(WireChild, AcceptsDirectChildrenOnly) {
  Wire wire(nullptr, 0, 0);
  auto sub = wire.ino(P("sub"));
  struct Case {
    std::uint64_t dir;
    std::string name;
    std::optional<RelPath> want;
  };
  const Case cases[] = {
      {1, "a", P("a")},
      {sub, "a", P("sub/a")},
      {1, "a/b", std::nullopt},
      {sub, "a/b", std::nullopt},
      {1, "..", RelPath()},
      {1, ".", RelPath()},
      {sub, "..", std::nullopt},
      {sub, ".", std::nullopt},
      {1, "\xff\xfe", std::nullopt},
      {999, "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wire.child(c.dir, c.name), c.want) << c.dir << " " << c.name;
}

// A name over 255 bytes is too long whatever else is wrong with the
// request; any other refusal is the caller's own errno.
TEST(WireChild, NamedRequestsRefuseOverlongNamesFirst) {
  Wire wire(nullptr, 0, 0);
  auto sub = wire.ino(P("sub"));
  const std::string fits(255, 'n');
  const std::string over(256, 'n');
  std::string wide;  // 128 two-byte characters: 256 bytes
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
  struct Case {
    std::uint64_t dir;
    std::string name;
    korvel_core::Expected<RelPath, int> want;
  };
  const Case cases[] = {
      {1, fits, P(fits.c_str())},
      {sub, fits, P(("sub/" + fits).c_str())},
      {1, over, korvel_core::unexpected(ENAMETOOLONG)},
      {sub, over, korvel_core::unexpected(ENAMETOOLONG)},
      {1, wide, korvel_core::unexpected(ENAMETOOLONG)},
      {999, over, korvel_core::unexpected(ENAMETOOLONG)},
      {1, over + "/x", korvel_core::unexpected(ENAMETOOLONG)},
      {1, "\xff" + fits, korvel_core::unexpected(ENAMETOOLONG)},
      {999, "a", korvel_core::unexpected(EXDEV)},
      {sub, "..", korvel_core::unexpected(EXDEV)},
      {1, "a/b", korvel_core::unexpected(EXDEV)},
  };
  for (const auto& c : cases) {
    auto got = wire.named(c.dir, c.name, EXDEV);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.dir << " " << c.name.size();
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.dir << " " << c.name.size();
    }
  }
}

TEST(WireChild, ListableNamesExcludeWhatCannotBeAChild) {
  using korvel_linux::wire::listable;
  for (const char* bad : {"", ".", "..", "a/b", "/", "\xc3"}) EXPECT_FALSE(listable(bad)) << bad;
  EXPECT_FALSE(listable(std::string_view("a\0b", 3)));
  for (const char* good : {"a", "...", ".hidden", "é", "a b"}) EXPECT_TRUE(listable(good)) << good;
}

TEST(WireDirs, HandlesStartAtOneAndReleasedOnesAreGone) {
  Wire wire(nullptr, 0, 0);
  auto first = wire.store_dir({{1, true, "."}});
  auto second = wire.store_dir({});
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  wire.release_dir(first);
  EXPECT_FALSE(wire.with_dir(first, [](const auto&) {}));
  std::size_t seen = 99;
  EXPECT_TRUE(wire.with_dir(second, [&](const auto& e) { seen = e.size(); }));
  EXPECT_EQ(seen, 0u);
}

// A number that leaves its path while the path stays (another version took
// its place) is an orphan to the files open on it, and the path gets a new
// number. It leaves only while the handles open on it are the ones looked
// at (an open registered since could otherwise end up on a number without
// a path) and while it is the path's number; the kernel hears that the
// path's entry is stale.
TEST(WireDetach, ANumberLeavesItsPathOnlyWithTheHandlesLookedAt) {
  Wire wire(nullptr, 0, 0);
  std::vector<std::pair<std::uint64_t, std::string>> told;
  wire.on_stale_entry([&](std::uint64_t parent, std::string name) { told.emplace_back(parent, std::move(name)); });
  const auto dir = wire.lookup(P("d"));
  const auto f = wire.lookup(P("d/f"));
  const auto g = wire.lookup(P("d/g"));
  wire.opened(f, 7);
  EXPECT_FALSE(wire.detach(f, P("d/f"), {})) << "an open came since";
  wire.opened(f, 8);
  EXPECT_FALSE(wire.detach(f, P("d/f"), {7})) << "another open came since";
  wire.released(f, 8);
  wire.released(f, 7);
  wire.opened(f, 9);
  EXPECT_FALSE(wire.detach(f, P("d/f"), {7, 8})) << "they went, another came";
  wire.opened(f, 7);
  EXPECT_FALSE(wire.detach(f, P("d/g"), {7, 9})) << "not the path's number";
  EXPECT_TRUE(told.empty());
  EXPECT_FALSE(wire.orphaned(f));

  EXPECT_TRUE(wire.detach(f, P("d/f"), {9, 7}));
  EXPECT_TRUE(wire.orphaned(f));
  EXPECT_FALSE(wire.path(f));
  EXPECT_FALSE(wire.known(P("d/f")));
  EXPECT_EQ(told, (std::vector<std::pair<std::uint64_t, std::string>>{{dir, "f"}}));
  const auto fresh = wire.lookup(P("d/f"));
  EXPECT_NE(fresh, f);
  EXPECT_EQ(wire.path(g), P("d/g")) << "its neighbour stays";
  EXPECT_FALSE(wire.detach(f, P("d/f"), {9, 7})) << "once only";
  EXPECT_EQ(wire.handles_of(f).size(), 2u) << "its open files keep it";
  wire.forget(f, 1);
  EXPECT_FALSE(wire.orphaned(f));
  EXPECT_EQ(wire.known(P("d/f")), fresh);
}

}  // namespace

namespace {

using korvel_core::remote::file::FileInfo;

FileInfo named(std::string name, bool dir = false) {
  FileInfo f;
  f.name = std::move(name);
  f.is_dir = dir;
  return f;
}

// Names a server should never send are left out, at the root as well as
// below it, where the child rule alone would take "." or ".." for the root.
TEST(WireSnapshot, DotsThenListedChildrenWithUsableNames) {
  Wire wire(nullptr, 0, 0);
  auto sub = wire.ino(RelPath("sub"));
  std::vector<FileInfo> listing{named("B"), named(""), named("."), named(".."), named("a/b"),
                                named(std::string("x\0y", 3)), named("a", true), named("\xff")};
  for (auto [ino, dir] : {std::pair{std::uint64_t{1}, RelPath()}, std::pair{sub, RelPath("sub")}}) {
    auto entries = wire.snapshot(ino, dir, listing);
    ASSERT_EQ(entries.size(), 4u) << dir;
    EXPECT_EQ(entries[0].name, ".");
    EXPECT_EQ(entries[0].ino, ino);
    EXPECT_EQ(entries[1].name, "..");
    EXPECT_EQ(entries[1].ino, 1u);
    EXPECT_EQ(entries[2].name, "B");
    EXPECT_EQ(entries[2].ino, wire.ino(dir.join("B")));
    EXPECT_FALSE(entries[2].dir);
    EXPECT_EQ(entries[3].name, "a");
    EXPECT_TRUE(entries[3].dir);
  }
}

}  // namespace
