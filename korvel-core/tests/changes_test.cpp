// The remote change set and the watch's back-off.

#include "korvel_core/engine/changes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "korvel_core/engine/watch.hpp"

namespace {

using korvel_core::engine::Backoff;
using korvel_core::engine::Pacing;
using korvel_core::engine::RemoteChanges;
using korvel_core::path::RelPath;
using korvel_core::remote::quorvanta::WatchMessage;
using namespace std::chrono_literals;

// Every notice here carries "fs" as its first field; only the op, the path and the optional target
// change between cases.
WatchMessage msg(std::string op, std::string path, std::optional<std::string> target = std::nullopt) {
  return WatchMessage{"fs", std::move(op), std::move(path), std::move(target)};
}

TEST(RemoteChanges, WhatANoticeAffects) {
  struct Case {
    WatchMessage message;
    std::vector<const char*> affected;
    std::vector<const char*> unaffected;
  };
  // Built with an explicit length so the embedded NUL stays in the path instead of ending the
  // string.
  const std::string nul("/a\0b", 4);
  // A notice affects its path, everything below it and its parent folder, so "/a/b/c.txt" reaches
  // "a/b" but not "a", and "/docs" reaches the root "". A path of "/" or "" stands for the root
  // and reaches everything. A move reaches both names.
  const Case cases[] = {
      {msg("save", "/a/b/c.txt"), {"a/b", "a/b/c.txt", "a/b/c.txt/x"}, {"a", "a/b/c", "", "a/b/d"}},
      {msg("rm", "/docs"), {"docs/x/y", "docs", ""}, {"docsx", "doc"}},
      {msg("mv", "/a/x", "/b/y"), {"a", "b", "a/x", "a/x/1", "b/y/2"}, {"c", "a/y", "b/x"}},
      {msg("mkdir", "/hello"), {"hello/x", ""}, {"hell", "hellox"}},
      {msg("touch", "/"), {"", "any/thing"}, {}},
      {msg("save", ""), {"", "x"}, {}},
      {msg("save", "//a/./b/"), {"a/b", "a"}, {"b"}},
      // Refused outright: nothing is affected.
      {msg("save", "/a/../b"), {}, {"", "a", "b"}},
      {msg("save", nul), {}, {"", "a"}},
      {msg("mv", "/a/x"), {}, {"", "a", "a/x"}},
      {msg("mv", "/a/x", ""), {}, {"", "a/x"}},
      {msg("mv", "/a/x", "/b/../c"), {}, {"", "a/x"}},
      {msg("chmod", "/a"), {}, {"", "a"}},
      {msg("SAVE", "/a"), {}, {"", "a"}},
  };
  for (const auto& c : cases) {
    RemoteChanges changes;
    changes.add(c.message);
    auto what = fmt::format("{} {}", c.message.op, c.message.path);
    // A refused notice must leave both the path set and the folder set empty, not just fail the
    // affects checks below.
    if (c.affected.empty()) {
      EXPECT_TRUE(changes.empty() && changes.dirs.empty()) << what;
    }
    for (const char* p : c.affected) EXPECT_TRUE(changes.affects(RelPath(p))) << what << " -> " << p;
    for (const char* p : c.unaffected) EXPECT_FALSE(changes.affects(RelPath(p))) << what << " -> " << p;
    // Whatever enters is a normalised path: no empty, "." or ".." component.
    for (const auto& p : changes.paths) EXPECT_EQ(RelPath(p.str()), p);
  }
}

TEST(RemoteChanges, APathAnnouncedTwiceIsStoredOnce) {
  RemoteChanges changes;
  // Two notices on "/a/b" count as one path, so size is 2 for "a/b" and "a/c", and their shared
  // parent "a" appears once in dirs.
  changes.add(msg("save", "/a/b"));
  changes.add(msg("touch", "/a/b"));
  changes.add(msg("save", "/a/c"));
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes.dirs, (std::set<RelPath>{RelPath("a")}));
}

TEST(Backoff, DoublesToTheCeilingAndStartsAfreshAfterALongConnection) {
  Backoff backoff{Pacing{}};
  std::vector<std::chrono::milliseconds> waits;
  // Each call passes how long the last connection lasted. With the default Pacing, 10s is short,
  // so the wait doubles from 1s, and 32s doubled to 64s is clipped to the 60s ceiling.
  for (int i = 0; i < 8; ++i) waits.push_back(backoff.next(10s));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_EQ(backoff.next(29999ms), 60s);
  // A connection of 30s or more starts afresh at 1s; 29999ms, one millisecond short, did not.
  EXPECT_EQ(backoff.next(30s), 1s);
  EXPECT_EQ(backoff.next(45s), 1s);
  // After a fresh start the doubling resumes from 1s, so even a zero-length connection yields 2s.
  EXPECT_EQ(backoff.next(0s), 2s);
}

}  // namespace
