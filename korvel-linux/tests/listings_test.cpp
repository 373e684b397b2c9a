// The listing cache: when a stored listing may be served, how local deletes
// and creations and remote changes mark it, and which fetched listings are
// stored.

#include "korvel_linux/adapter/listings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/log.hpp"

namespace {

using namespace std::chrono_literals;
using korvel_core::async::clock::ManualClock;
using korvel_core::path::RelPath;
using korvel_core::remote::file::FileInfo;
using korvel_linux::adapter::Listings;
using korvel_linux::adapter::MetadataEntry;

FileInfo file(std::string name, std::uint64_t size = 1) {
  FileInfo f;
  f.name = std::move(name);
  f.size = size;
  return f;
}

FileInfo folder(std::string name) {
  FileInfo f;
  f.name = std::move(name);
  f.is_dir = true;
  return f;
}

std::vector<std::string> names(const std::vector<FileInfo>& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing) out.push_back(f.name);
  return out;
}

class ListingsTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Listings cache{clock};

  // Lists `dir` as the listing operation does when nothing changes meanwhile.
  void fetch(const RelPath& dir, std::vector<FileInfo> listing) {
    auto snap = cache.begin(dir);
    ASSERT_TRUE(cache.store(dir, snap.generation, std::move(listing)).stored);
  }
  bool fresh(const RelPath& dir) { return cache.begin(dir).fresh.has_value(); }
};

TEST_F(ListingsTest, StoredListingIsServedForFiveSecondsAfterItsFetch) {
  const RelPath dir("docs");
  EXPECT_FALSE(fresh(dir)) << "never fetched";
  fetch(dir, {file("a")});
  clock->advance(4999ms);
  auto snap = cache.begin(dir);
  ASSERT_TRUE(snap.fresh);
  EXPECT_EQ(names(*snap.fresh), std::vector<std::string>{"a"});
  clock->advance(1ms);
  EXPECT_FALSE(fresh(dir)) << "5 s old";
}

TEST_F(ListingsTest, LocalDeleteKeepsAnOldListingInUseForFiveSeconds) {
  const RelPath dir("docs");
  fetch(dir, {file("a"), file("x")});
  clock->advance(6s);
  EXPECT_FALSE(fresh(dir));
  cache.drop(dir, "x", false);
  auto snap = cache.begin(dir);
  ASSERT_TRUE(snap.fresh) << "a delete 0 s ago keeps the 6 s old listing";
  EXPECT_EQ(names(*snap.fresh), std::vector<std::string>{"a"}) << "the deleted child left it at once";
  clock->advance(5s);
  EXPECT_FALSE(fresh(dir));
}

TEST_F(ListingsTest, DropMarksEveryAncestorWithAnEntryAndCreatesOnlyItsOwn) {
  fetch(RelPath(), {folder("a")});
  fetch(RelPath("a"), {folder("b")});
  clock->advance(10s);
  cache.drop(RelPath("a/b/c"), "f", false);

  auto own = cache.entry(RelPath("a/b/c"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->generation, 1u);
  EXPECT_FALSE(own->listing);
  EXPECT_EQ(own->tombstones, (MetadataEntry::Tombstones{{"f", false}}));
  EXPECT_EQ(own->dropped, clock->now());
  EXPECT_FALSE(cache.entry(RelPath("a/b"))) << "a folder on the way without an entry is skipped";
  EXPECT_EQ(cache.entry(RelPath("a"))->dropped, clock->now());
  EXPECT_EQ(cache.entry(RelPath())->dropped, clock->now());
  EXPECT_EQ(cache.entry(RelPath("a"))->generation, 0u) << "ancestors keep their generation";
  EXPECT_TRUE(fresh(RelPath("a"))) << "a delete below keeps the ancestor's listing in use";
}

TEST_F(ListingsTest, DropReplacesTheFolderFlagOfAnEarlierTombstone) {
  cache.drop(RelPath(), "x", false);
  cache.drop(RelPath(), "x", true);
  EXPECT_EQ(cache.entry(RelPath())->tombstones, (MetadataEntry::Tombstones{{"x", true}}));
  EXPECT_EQ(cache.entry(RelPath())->generation, 2u);
}

TEST_F(ListingsTest, InvalidateExpiresAListingButNeverCreatesAnEntry) {
  cache.invalidate(RelPath("never"));
  EXPECT_FALSE(cache.entry(RelPath("never")));
  EXPECT_EQ(cache.size(), 0u);

  const RelPath dir("docs");
  fetch(dir, {file("a")});
  cache.invalidate(dir);
  auto entry = cache.entry(dir);
  EXPECT_EQ(entry->generation, 1u);
  EXPECT_EQ(entry->fetched, clock->now() - 5s);
  EXPECT_TRUE(entry->listing) << "kept for use while the server cannot be reached";
  EXPECT_FALSE(fresh(dir));
}

// A delete keeps a listing in use, but only until something says it is out
// of date: a folder made, an upload settled, a move, a change on the server.
TEST_F(ListingsTest, InvalidateAfterALocalDeleteExpiresTheFolderAndItsAncestors) {
  fetch(RelPath(), {folder("p")});
  fetch(RelPath("p"), {file("x")});
  cache.drop(RelPath("p"), "x", false);
  ASSERT_TRUE(fresh(RelPath("p")));
  ASSERT_TRUE(fresh(RelPath()));

  cache.invalidate(RelPath("p"));
  EXPECT_FALSE(fresh(RelPath("p")));
  EXPECT_FALSE(cache.fresh_child(RelPath("p"), "b")) << "a new child must be looked up on the server";
  cache.invalidate(RelPath());
  EXPECT_FALSE(fresh(RelPath())) << "the ancestor's stamp goes with its own expiry";

  // Nor can a later delete bring an invalidated listing back into use (a
  // folder renamed while files come and go beside it), however many come.
  fetch(RelPath("p"), {folder("old"), file("y"), file("z")});
  cache.invalidate(RelPath("p"));
  for (const char* name : {"y", "z"}) {
    cache.drop(RelPath("p"), name, false);
    EXPECT_FALSE(fresh(RelPath("p"))) << name;
    EXPECT_FALSE(cache.fresh_child(RelPath("p"), "old")) << name;
    clock->advance(1s);
  }
  fetch(RelPath("p"), {folder("new")});
  EXPECT_TRUE(fresh(RelPath("p"))) << "a fetch makes it fresh again";
}

TEST_F(ListingsTest, CreatedClearsOnlyAMatchingTombstone) {
  const RelPath dir("docs");
  fetch(dir, {file("a"), file("x")});
  cache.drop(dir, "x", false);
  const auto before = *cache.entry(dir);

  cache.created(RelPath("docs/new"));
  auto after = cache.entry(dir);
  EXPECT_EQ(after->generation, before.generation) << "no tombstone: nothing changes";
  EXPECT_EQ(after->dropped, before.dropped);
  EXPECT_TRUE(fresh(dir));

  cache.created(RelPath("docs/x"));
  after = cache.entry(dir);
  EXPECT_TRUE(after->tombstones.empty());
  EXPECT_FALSE(after->dropped);
  EXPECT_EQ(after->generation, before.generation + 1);
  EXPECT_FALSE(fresh(dir)) << "the listing is expired so the new child is fetched";

  cache.created(RelPath("elsewhere/x"));
  EXPECT_FALSE(cache.entry(RelPath("elsewhere")));
}

TEST_F(ListingsTest, ListingFetchedAcrossAChangeIsNotStoredAndKeepsTombstones) {
  const RelPath dir("docs");
  auto snap = cache.begin(dir);
  cache.drop(dir, "gone", false);  // lands while the server is asked
  auto out = cache.store(dir, snap.generation, {file("gone"), file("kept")});
  EXPECT_FALSE(out.stored);
  EXPECT_EQ(names(out.listing), std::vector<std::string>{"kept"}) << "tombstoned names are hidden anyway";
  auto entry = cache.entry(dir);
  EXPECT_FALSE(entry->listing);
  EXPECT_TRUE(entry->tombstones.contains("gone"));
}

TEST_F(ListingsTest, TombstoneStaysWhileTheServerListsTheNameAndGoesAfter) {
  const RelPath dir("docs");
  fetch(dir, {file("x"), file("y")});
  cache.drop(dir, "x", false);

  auto snap = cache.begin(dir);
  auto out = cache.store(dir, snap.generation, {file("x"), file("y")});
  EXPECT_TRUE(out.stored);
  EXPECT_EQ(names(out.listing), std::vector<std::string>{"y"});
  EXPECT_TRUE(cache.entry(dir)->tombstones.contains("x"));
  EXPECT_FALSE(cache.entry(dir)->listing->contains("x"));

  snap = cache.begin(dir);
  out = cache.store(dir, snap.generation, {file("y")});
  EXPECT_TRUE(out.stored);
  EXPECT_TRUE(cache.entry(dir)->tombstones.empty()) << "the deletion reached the server";
}

// A listing fetched while a removal or a move away was on its way to the
// server may still show the name after the server took the change; it must
// not bring the name back. The first listing fetched afterwards is the
// server's truth, even when it shows the name again (another client made it).
TEST_F(ListingsTest, ANameTheServerNoLongerHoldsStaysHiddenFromListingsFetchedBeforeThat) {
  const RelPath dir("docs");
  for (const bool deleted_here : {true, false}) {
    SCOPED_TRACE(deleted_here ? "removed" : "moved away");
    cache.clear();
    fetch(dir, {file("x"), file("y")});
    if (deleted_here) cache.drop(dir, "x", false);

    auto crossed = cache.begin(dir);  // asked before the change reached the server
    cache.reached(RelPath("docs/x"));
    EXPECT_FALSE(fresh(dir));
    EXPECT_EQ(names(*cache.stored(dir)), std::vector<std::string>{"y"}) << "nor served stale";
    auto out = cache.store(dir, crossed.generation, {file("x"), file("y")});
    EXPECT_FALSE(out.stored);
    EXPECT_EQ(names(out.listing), std::vector<std::string>{"y"});

    auto after = cache.begin(dir);
    out = cache.store(dir, after.generation, {file("x"), file("y")});
    EXPECT_TRUE(out.stored);
    EXPECT_EQ(names(out.listing), (std::vector<std::string>{"x", "y"})) << "made again on the server since";
    EXPECT_TRUE(cache.entry(dir)->tombstones.empty());
    EXPECT_TRUE(cache.entry(dir)->reached.empty());
  }
  cache.reached(RelPath("never/listed"));
  EXPECT_FALSE(cache.entry(RelPath("never"))) << "no entry is made";
}

// Each change as "name" for a file, "name/" for a folder, "-name" for one
// gone.
std::vector<std::string> changed_names(const std::vector<korvel_linux::adapter::Change>& changes) {
  using Kind = korvel_linux::adapter::Change::Kind;
  std::vector<std::string> out;
  for (const auto& c : changes)
    out.push_back(c.kind == Kind::gone ? "-" + c.name : c.kind == Kind::folder ? c.name + "/" : c.name);
  return out;
}

// While a folder is read, every change the server takes there is kept,
// however many, for every answer asked before it, and a stored listing newer
// than an answer still under way takes nothing away from it. Each name
// keeps its latest change; one deleted here shows as gone. Once no reading
// is left nothing is kept: a folder listed once and then filled by uploads
// keeps no growing record of them.
TEST_F(ListingsTest, ChangesAreKeptWhileTheFolderIsReadAndOnlyThen) {
  const RelPath dir("docs");
  fetch(dir, {file("x")});
  cache.settled(RelPath("docs/unread"));
  std::vector<std::string> all;
  {
    auto first = cache.reading(dir);
    const auto asked = cache.begin(dir).generation;
    EXPECT_TRUE(cache.changed_after(dir, 0).empty()) << "landed before anybody read the folder";
    for (int i = 0; i < 1000; ++i) {
      const std::string name = fmt::format("f{:04}", i);
      cache.settled(dir.join(name));
      all.push_back(name);
    }
    cache.made(RelPath("docs/sub"));
    cache.settled(RelPath("docs/x"));
    cache.reached(RelPath("docs/x"));
    cache.reached(RelPath("docs/y"));
    cache.settled(RelPath("docs/y"));
    cache.settled(RelPath("docs/z"));
    cache.drop(dir, "z", false);
    all.push_back("sub/");
    all.push_back("-x");
    all.push_back("y");
    all.push_back("-z");
    EXPECT_EQ(changed_names(cache.changed_after(dir, asked)), all);

    // A fetch started by the first reading, and a reading that comes later.
    auto fetch_of_first = cache.reading(dir, asked);
    auto second = cache.reading(dir);
    const auto asked_later = cache.begin(dir).generation;
    cache.settled(RelPath("docs/later"));
    const auto newest = cache.begin(dir).generation;
    ASSERT_TRUE(cache.store(dir, newest, {file("later")}).stored);
    auto with_later = all;
    with_later.insert(with_later.begin() + 1000, "later");
    EXPECT_EQ(changed_names(cache.changed_after(dir, asked)), with_later) << "after a newer listing was stored";
    EXPECT_EQ(changed_names(cache.changed_after(dir, asked_later)), std::vector<std::string>{"later"});
    EXPECT_TRUE(cache.changed_after(dir, newest).empty());
  }
  EXPECT_TRUE(cache.changed_after(dir, 0).empty()) << "nothing is kept once nobody reads the folder";
  auto third = cache.reading(dir);
  EXPECT_TRUE(cache.changed_after(dir, 0).empty());
}

// Without the server's answer a folder shows what is known of it: the
// stored listing lacks what came since it was fetched, an upload of ours
// (which the ledger remembers) or a folder made here. Names deleted here
// stay hidden, and a listing fetched after the change is the truth again.
TEST_F(ListingsTest, WhatIsKnownOfAFolderJoinsTheStoredListingTheLedgerAndFoldersMadeHere) {
  const RelPath dir("docs");
  auto at = [](std::int64_t seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
  auto timed = [&](std::string name, std::uint64_t size, std::int64_t seconds) {
    FileInfo f = file(std::move(name), size);
    f.mtime = at(seconds);
    return f;
  };
  // The ledger's part, as View::remembered gives it: files, then folders.
  const std::vector<FileInfo> remembered{timed("a", 9, 200), timed("gone", 1, 100), timed("uploaded", 2, 300),
                                         folder("deep"), folder("uploaded")};

  EXPECT_EQ(names(cache.known(dir, remembered)), (std::vector<std::string>{"a", "deep", "gone", "uploaded"}))
      << "nothing stored: the ledger";
  EXPECT_FALSE(cache.entry(dir)) << "no entry is made";

  fetch(dir, {timed("a", 1, 100), timed("gone", 1, 100), file("listed")});
  cache.made(RelPath("docs/new"));
  cache.made(RelPath("docs/listed"));
  cache.drop(dir, "gone", false);
  EXPECT_FALSE(fresh(dir)) << "a folder made here expires the listing";

  const auto known = cache.known(dir, remembered);
  EXPECT_EQ(names(known), (std::vector<std::string>{"a", "deep", "listed", "new", "uploaded"}));
  for (const auto& f : known) {
    SCOPED_TRACE(f.name);
    if (f.name == "a") {
      EXPECT_EQ(f.size, 9u) << "the ledger's newer version";
    }
    EXPECT_EQ(f.is_dir, f.name == "new" || f.name == "deep") << "the file \"uploaded\" comes first, once";
  }
  const std::pair<const char*, bool> children[] = {{"a", true},    {"deep", true}, {"new", true},
                                                   {"gone", false}, {"zzz", false}, {"listed", true}};
  for (const auto& [name, found] : children) {
    SCOPED_TRACE(name);
    std::optional<FileInfo> of_ledger;
    for (const auto& r : remembered)
      if (r.name == name && !of_ledger) of_ledger = r;
    auto child = cache.known_child(dir, name, of_ledger);
    ASSERT_EQ(child.has_value(), found);
    if (!child) continue;
    EXPECT_EQ(child->name, name);
    EXPECT_EQ(child->is_dir, std::string_view(name) == "new" || std::string_view(name) == "deep");
    if (std::string_view(name) == "a") {
      EXPECT_EQ(child->size, 9u);
    }
  }

  // An older version in the ledger leaves the listing's.
  EXPECT_EQ(cache.known_child(dir, "a", timed("a", 5, 50))->size, 1u);
  // A folder made here and removed again is not known any more.
  cache.drop(dir, "new", true);
  EXPECT_FALSE(cache.known_child(dir, "new", std::nullopt));
  cache.made(RelPath("docs/moved"));
  cache.reached(RelPath("docs/moved"));
  EXPECT_FALSE(cache.known_child(dir, "moved", std::nullopt)) << "moved away again";
  // A listing fetched after now is the truth: it no longer shows "listed".
  cache.made(RelPath("docs/new"));
  fetch(dir, {timed("a", 9, 200)});
  EXPECT_EQ(names(cache.known(dir, {})), (std::vector<std::string>{"a"}));
}

// A folder renamed takes what is known of it, and of every folder below
// it, to its new name: the empty folders made in it are in no ledger, and
// without the server's answer only this shows them there. What was known
// under the new name (the empty folder it replaced) and under the old one
// (which lists what has moved away) is of no use any more, and a listing
// of either name fetched before the move is not stored.
TEST_F(ListingsTest, WhatIsKnownOfAFolderFollowsItsRenameAndThatOfEveryFolderBelow) {
  const RelPath from("top/a"), to("top/b");
  fetch(from, {file("f"), folder("x"), file("gone")});
  fetch(RelPath("top/a/x"), {});
  cache.made(RelPath("top/a/sub"));
  cache.made(RelPath("top/a/x/y"));
  cache.drop(from, "gone", false);
  fetch(to, {file("replaced")});
  fetch(RelPath("top/b/old"), {file("stale")});
  const auto before = cache.begin(from);
  const auto replaced = cache.begin(to);

  cache.moved(from, to);

  // The ledger's part follows the rename on its own; its "gone" is still
  // hidden by the tombstone of the delete, which may not have reached the
  // server yet.
  const std::vector<FileInfo> remembered{file("gone"), file("f")};
  EXPECT_EQ(names(cache.known(to, remembered)), (std::vector<std::string>{"f", "sub", "x"}));
  EXPECT_EQ(names(cache.known(RelPath("top/b/x"), {})), std::vector<std::string>{"y"}) << "a folder below";
  for (const char* path : {"top/b/sub", "top/b/x", "top/b/x/y"}) {
    SCOPED_TRACE(path);
    const RelPath child(path);
    auto found = cache.known_child(child.parent_or_root(), child.name(), std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_dir);
  }
  EXPECT_FALSE(cache.known_child(to, "gone", file("gone")));
  EXPECT_FALSE(cache.known_child(to, "replaced", std::nullopt)) << "the replaced folder's child";
  EXPECT_TRUE(cache.known(RelPath("top/b/old"), {}).empty());
  EXPECT_FALSE(fresh(to)) << "nothing moved is served as the server's answer";
  EXPECT_TRUE(cache.has_listing(to)) << "but it stands as the stored listing, of any age";

  for (const RelPath& old : {from, RelPath("top/a/x")}) {
    SCOPED_TRACE(old.str());
    EXPECT_TRUE(cache.known(old, {}).empty());
    EXPECT_FALSE(cache.has_listing(old));
  }
  EXPECT_FALSE(cache.store(from, before.generation, {file("f"), folder("x")}).stored);
  EXPECT_FALSE(cache.store(to, replaced.generation, {file("replaced")}).stored);
  EXPECT_FALSE(cache.has_listing(from));
  EXPECT_EQ(names(cache.known(to, {})), (std::vector<std::string>{"f", "sub", "x"}));

  // A listing fetched at the new name afterwards is the truth again.
  fetch(to, {file("f"), folder("x")});
  EXPECT_EQ(names(cache.known(to, {})), (std::vector<std::string>{"f", "x"}));
}

TEST_F(ListingsTest, StoredListingIsInByteOrderOfNames) {
  const RelPath dir;
  auto snap = cache.begin(dir);
  auto out = cache.store(dir, snap.generation, {file("aa"), file("a.txt"), file("\xc3\xa9"), file("B"), file("a")});
  EXPECT_EQ(names(out.listing), (std::vector<std::string>{"B", "a", "a.txt", "aa", "\xc3\xa9"}));
  EXPECT_EQ(names(*cache.begin(dir).fresh), names(out.listing));
}

TEST_F(ListingsTest, NamesThatCouldLeaveTheFolderNeverEnterTheCache) {
  korvel_core::log::Capture log;
  const RelPath dir("docs");
  auto snap = cache.begin(dir);
  auto out = cache.store(dir, snap.generation,
                         {file(""), file("."), file(".."), file("a/b"), file(std::string("n\0ul", 4)), file("ok"),
                          file("..."), file("new\nline")});
  EXPECT_EQ(names(out.listing), (std::vector<std::string>{"...", "new\nline", "ok"}));
  EXPECT_EQ(cache.entry(dir)->listing->size(), 3u);
  EXPECT_EQ(log.records().size(), 5u) << "each skipped name is reported";

  for (const char* bad : {"", ".", "..", "a/b"}) cache.drop(dir, bad, true);
  EXPECT_TRUE(cache.entry(dir)->tombstones.empty());
  EXPECT_EQ(cache.entry(dir)->generation, 0u);
}

TEST_F(ListingsTest, EachNameIsStoredOnceAndOnlyNamesThatCanBeChildren) {
  const std::string longest(255, 'n');
  struct Case {
    std::vector<FileInfo> fetched;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;  // of the kept entries: the first of each name
    std::size_t warnings;
  };
  const Case cases[] = {
      {{file("b", 1), file("a", 2), file("b", 3)}, {"a", "b"}, {2, 1}, 0},
      {{file("x", 1), file("x", 2), file("x", 3)}, {"x"}, {1}, 0},
      {{file(std::string(5000, 'h')), file("ok", 4)}, {"ok"}, {4}, 1},
      {{file(std::string(256, 'n'), 1), file(longest, 2)}, {longest}, {2}, 1},
      {{file(std::string(300, 'n'), 1), file(std::string(300, 'n'), 2), file("z", 3), file("z", 4)}, {"z"}, {3}, 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    korvel_core::log::Capture log;
    const RelPath dir(fmt::format("case{}", i));
    auto snap = cache.begin(dir);
    auto out = cache.store(dir, snap.generation, c.fetched);
    ASSERT_TRUE(out.stored);
    EXPECT_EQ(names(out.listing), c.names) << i;
    std::vector<std::uint64_t> sizes;
    for (const auto& f : out.listing) sizes.push_back(f.size.value_or(0));
    EXPECT_EQ(sizes, c.sizes) << i;
    EXPECT_EQ(names(*cache.begin(dir).fresh), c.names) << i;
    EXPECT_EQ(cache.entry(dir)->listing->size(), c.names.size()) << i;
    std::size_t warnings = 0;
    for (const auto& r : log.records()) warnings += r.level == korvel_core::log::Level::Warn;
    EXPECT_EQ(warnings, c.warnings) << i;
  }
  // A repeated name's first entry is what a lookup finds.
  auto hit = cache.fresh_child(RelPath("case0"), "b");
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->size, 1u);
}

TEST_F(ListingsTest, StoredChildrenKeepEveryAttribute) {
  using std::chrono::system_clock;
  std::vector<FileInfo> fetched;
  FileInfo bare = file("bare");
  bare.size.reset();
  fetched.push_back(bare);
  FileInfo dated = file("dated", 0);
  dated.mtime = system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  fetched.push_back(dated);
  FileInfo dir = folder("dir");
  dir.can_write = false;
  fetched.push_back(dir);
  // One permission taken away at a time.
  for (int i = 0; i < 5; ++i) {
    FileInfo f = file(fmt::format("deny{}", i), 1ull << 40);
    bool* flags[] = {&f.can_read, &f.can_write, &f.can_rename, &f.can_move, &f.can_delete};
    *flags[i] = false;
    fetched.push_back(f);
  }
  fetch(RelPath("docs"), fetched);
  std::sort(fetched.begin(), fetched.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  EXPECT_EQ(*cache.begin(RelPath("docs")).fresh, fetched);
  EXPECT_EQ(cache.stored(RelPath("docs")), fetched);
  for (const auto& f : fetched) EXPECT_EQ(cache.fresh_child(RelPath("docs"), f.name), std::optional<FileInfo>(f));
}

TEST_F(ListingsTest, FreshChildAnswersOnlyFromAFreshListing) {
  const RelPath dir("docs");
  EXPECT_FALSE(cache.fresh_child(dir, "a")) << "no entry";
  EXPECT_EQ(cache.size(), 0u) << "looking creates no entry";
  fetch(dir, {file("a", 7)});
  auto hit = cache.fresh_child(dir, "a");
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->size, 7u);
  auto miss = cache.fresh_child(dir, "b");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss) << "fresh listing without the child: known absent";
  clock->advance(5s);
  EXPECT_FALSE(cache.fresh_child(dir, "a")) << "stale: the server must be asked";
}

TEST_F(ListingsTest, StoredChildAnswersFromAListingOfAnyAge) {
  const RelPath dir("docs");
  EXPECT_FALSE(cache.stored_child(dir, "a")) << "no entry";
  EXPECT_EQ(cache.size(), 0u) << "looking creates no entry";
  cache.invalidate(dir);
  cache.drop(dir, "gone", false);
  EXPECT_FALSE(cache.stored_child(dir, "a")) << "an entry that was never listed";
  fetch(dir, {file("a", 7), file("b", 1)});
  for (const std::chrono::seconds age : {0s, 5s, 3600s}) {
    clock->advance(age);
    auto hit = cache.stored_child(dir, "a");
    ASSERT_TRUE(hit && *hit) << age.count();
    EXPECT_EQ((*hit)->size, 7u);
    auto miss = cache.stored_child(dir, "c");
    ASSERT_TRUE(miss) << age.count();
    EXPECT_FALSE(*miss) << "listing without the child: known absent";
  }
  cache.drop(dir, "a", false);
  auto dropped = cache.stored_child(dir, "a");
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped) << "a name deleted locally is gone from the stored listing";
  EXPECT_TRUE(cache.stored_child(dir, "b") && *cache.stored_child(dir, "b"));
}

TEST_F(ListingsTest, RemoteChangesExpireTheAffectedEntriesOnly) {
  fetch(RelPath("a"), {file("x")});
  fetch(RelPath("a/b"), {file("y")});
  fetch(RelPath("c"), {file("z")});
  cache.drop(RelPath("a/b"), "y", false);  // the tombstone must survive
  clock->advance(1s);
  cache.begin(RelPath("never"));  // an entry without a fetch

  const RelPath changed("a");
  cache.invalidate_where([&](const RelPath& dir) { return dir == changed || dir.is_descendant_of(changed); });
  EXPECT_EQ(cache.entry(RelPath("a"))->generation, 1u);
  EXPECT_EQ(cache.entry(RelPath("a"))->fetched, clock->now() - 5s);
  EXPECT_EQ(cache.entry(RelPath("a/b"))->generation, 2u);
  EXPECT_FALSE(cache.entry(RelPath("a/b"))->dropped) << "the change outweighs the delete";
  EXPECT_FALSE(fresh(RelPath("a/b")));
  EXPECT_TRUE(cache.entry(RelPath("a/b"))->tombstones.contains("y"));
  EXPECT_EQ(cache.entry(RelPath("c"))->generation, 0u);
  EXPECT_TRUE(fresh(RelPath("c")));

  cache.invalidate_where([](const RelPath&) { return true; });
  auto never = cache.entry(RelPath("never"));
  EXPECT_EQ(never->generation, 1u);
  EXPECT_FALSE(never->fetched) << "an entry without a fetch only gets the raise";
}

TEST_F(ListingsTest, ClearForgetsEverything) {
  fetch(RelPath("a"), {file("x")});
  cache.drop(RelPath(), "b", true);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(fresh(RelPath("a")));
}

TEST(ListingsThreads, DeletedNamesNeverComeBackWhileListingsAreFetchedAtOnce) {
  // Real time, so freshness and expiry run on the steady clock too.
  Listings cache;
  const RelPath dir("shared");
  constexpr int names_count = 200;
  std::vector<FileInfo> server;  // the server keeps listing every name
  for (int i = 0; i < names_count; ++i) server.push_back(file("d" + std::to_string(i)));
  server.push_back(file("keep"));

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto snap = cache.begin(dir);
        cache.store(dir, snap.generation, server);
        cache.fresh_child(dir, "keep");
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      cache.invalidate(dir);
      cache.invalidate_where([&](const RelPath& d) { return d == dir; });
      cache.created(dir.join("keep"));  // no tombstone: changes nothing
    }
  });
  for (int i = 0; i < names_count; ++i) {
    cache.drop(dir, "d" + std::to_string(i), false);
    if (i % 20 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& t : threads) t.join();

  auto entry = cache.entry(dir);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tombstones.size(), static_cast<std::size_t>(names_count)) << "the server still lists them";
  if (entry->listing) {
    for (const auto& info : entry->listing->infos()) EXPECT_EQ(info.name, "keep");
  }
  auto snap = cache.begin(dir);
  auto out = cache.store(dir, snap.generation, server);
  EXPECT_EQ(names(out.listing), std::vector<std::string>{"keep"});
}

}  // namespace
