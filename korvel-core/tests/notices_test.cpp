// Telling the echoes of our own changes from foreign change notices, and the
// life of the doubts these leave.

#include "korvel_core/engine/notices.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using korvel_core::engine::notices::echo_wait;
using korvel_core::engine::notices::Instant;
using korvel_core::engine::notices::Notices;
using korvel_core::path::RelPath;
using namespace std::chrono_literals;

const Instant start = Instant{} + 1h;

std::set<std::string> doubted_of(const Notices& n, std::initializer_list<const char*> paths) {
  std::set<std::string> out;
  for (const char* p : paths)
    if (n.doubted(RelPath(p))) out.insert(p);
  return out;
}

TEST(Notices, OnlyNoticesNoEchoExplainsDoubtAKnownFile) {
  const RelPath x("d/x"), y("d/y");
  struct Case {
    const char* name;
    std::function<void(Notices&)> act;
    std::set<std::string> doubted;
  };
  const Case cases[] = {
      {"our save's echo",
       [&](Notices& n) {
         n.expect(x, start);
         n.heard(x, 1, true, start + 1s);
       },
       {}},
      {"our two saves, echoed in one batch",
       [&](Notices& n) {
         n.expect(x, start);
         n.expect(x, start + 1s);
         n.heard(x, 2, true, start + 2s);
       },
       {}},
      {"a foreign save beside our echo",
       [&](Notices& n) {
         n.expect(x, start);
         n.heard(x, 2, true, start);
       },
       {"d/x"}},
      {"a foreign save after our echo",
       [&](Notices& n) {
         n.expect(x, start);
         n.heard(x, 1, true, start);
         n.heard(x, 1, true, start + 1s);
       },
       {"d/x"}},
      {"a foreign save with none of ours", [&](Notices& n) { n.heard(x, 1, true, start); }, {"d/x"}},
      {"a file with no version known here", [&](Notices& n) { n.heard(x, 1, false, start); }, {}},
      {"a foreign save beside the echo of our first save of a file",
       [&](Notices& n) {
         n.expect(x, start);
         n.heard(x, 2, false, start);
       },
       {"d/x"}},
      {"our save that did not land",
       [&](Notices& n) {
         n.expect(x, start);
         n.unexpect(x);
         n.heard(x, 1, true, start + 1s);
       },
       {"d/x"}},
      {"an echo awaited too long",
       [&](Notices& n) {
         n.expect(x, start);
         n.heard(x, 1, true, start + echo_wait);
       },
       {"d/x"}},
      {"our echo awaited at another path",
       [&](Notices& n) {
         n.expect(x, start);
         n.heard(y, 1, true, start);
         n.heard(x, 1, true, start);
       },
       {"d/y"}},
  };
  for (const auto& c : cases) {
    Notices n;
    c.act(n);
    EXPECT_EQ(doubted_of(n, {"d/x", "d/y"}), c.doubted) << c.name;
  }
}

TEST(Notices, ADoubtIsResolvedOnlyByWorkThatBeganAfterIt) {
  const RelPath x("x");
  Notices n;
  n.heard(x, 1, true, start);
  const auto download_began = n.tick();
  n.heard(x, 1, true, start + 1s);  // lands on the server while the download runs
  n.resolved(x, download_began);
  EXPECT_TRUE(n.doubted(x)) << "the copy fetched may predate the second change";
  n.resolved(RelPath("y"), n.tick());
  EXPECT_TRUE(n.doubted(x)) << "another path's fetch";
  n.resolved(x, n.tick());
  EXPECT_FALSE(n.doubted(x));
}

TEST(Notices, DoubtsFollowTheServersMovesAndRemovals) {
  Notices n;
  for (const char* p : {"a/x", "a/y/z", "a!", "ab", "c/old", "f"}) n.heard(RelPath(p), 1, true, start);
  n.moved(RelPath("a"), RelPath("c"));
  EXPECT_EQ(doubted_of(n, {"a/x", "a/y/z", "a!", "ab", "c/x", "c/y/z", "c/old", "f"}),
            (std::set<std::string>{"a!", "ab", "c/x", "c/y/z", "f"}))
      << "what was at the target gave way";
  n.moved(RelPath("f"), RelPath("g"));
  n.removed(RelPath("c"));
  EXPECT_EQ(doubted_of(n, {"ab", "c/x", "c/y/z", "f", "g"}), (std::set<std::string>{"ab", "g"}));
  n.clear();
  EXPECT_EQ(doubted_of(n, {"ab", "g"}), std::set<std::string>{});
}

TEST(Notices, EchoesThatNeverCameAreForgotten) {
  Notices n;
  for (int i = 0; i < 1000; ++i) n.expect(RelPath("f" + std::to_string(i)), start);
  EXPECT_EQ(n.awaited(), 1000u);
  n.expect(RelPath("late"), start + echo_wait);
  EXPECT_EQ(n.awaited(), 1u) << "no watch runs to hear them: expired, not kept for ever";
  n.heard(RelPath("late"), 1, true, start + echo_wait + 1s);
  EXPECT_EQ(n.awaited(), 0u);
  EXPECT_FALSE(n.doubted(RelPath("late")));
}

}  // namespace
