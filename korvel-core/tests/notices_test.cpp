// Telling the server's reports of our own requests from others'.

#include "engine/notices.hpp"

#include <gtest/gtest.h>

#include "korvel_core/engine/changes.hpp"

namespace {

using korvel_core::engine::Notices;
using korvel_core::engine::RemoteChanges;
using korvel_core::path::RelPath;
using korvel_core::remote::quorvanta::WatchMessage;
using namespace std::chrono_literals;

// Every case measures time from this default time point.
const Notices::Clock::time_point t0{};

// The reports of a batch of messages, as the watch hands them over.
std::map<RelPath, unsigned> reports(std::initializer_list<WatchMessage> messages) {
  // Adding the messages to a RemoteChanges batch builds the per-path report counts the way the
  // watch does, rather than writing the map by hand.
  RemoteChanges batch;
  for (auto m : messages) batch.add(std::move(m));
  return batch.reports;
}

// A plain save report that names one path and no second one.
WatchMessage save(const char* path) { return WatchMessage{"fs", "save", path, std::nullopt}; }

std::vector<RelPath> rels(std::initializer_list<const char*> paths) {
  std::vector<RelPath> out;
  for (const auto* p : paths) out.emplace_back(p);
  return out;
}

TEST(Notices, ReportsBeyondOurOwnRequestsAreOthers) {
  struct Case {
    const char* name;
    std::function<void(Notices&)> sent;
    std::map<RelPath, unsigned> heard;
    std::vector<RelPath> theirs;
  };
  const RelPath x("d/x"), y("y");
  // Each expectation explains one report on its path. One expectation against two reports leaves
  // d/x to someone else. A move reports both of its names. Withdrawing an expectation, or one
  // older than patience at t0, explains nothing.
  const Case cases[] = {
      {"our save's own report", [&](Notices& n) { n.expect(x, t0); }, reports({save("/d/x")}), {}},
      {"ours and another's in one batch", [&](Notices& n) { n.expect(x, t0); },
       reports({save("/d/x"), save("/d/x")}), rels({"d/x"})},
      {"two saves of ours, two reports", [&](Notices& n) { n.expect(x, t0), n.expect(x, t0 + 1s); },
       reports({save("/d/x"), save("/d/x")}), {}},
      {"a report with nothing of ours on its way", [](Notices&) {}, reports({save("/y")}), rels({"y"})},
      {"a move reports both names",
       [&](Notices& n) {
         n.expect(x, t0);
         n.expect(y, t0);
       },
       reports({WatchMessage{"fs", "mv", "/d/x", "/y"}}), {}},
      {"a request the server refused brings no report",
       [&](Notices& n) {
         n.expect(x, t0);
         n.withdraw(x);
       },
       reports({save("/d/x")}), rels({"d/x"})},
      {"an expectation whose report never came lapses",
       [&](Notices& n) { n.expect(x, t0 - Notices::patience - 1s); }, reports({save("/d/x")}), rels({"d/x"})},
      {"ours for another path explains nothing here", [&](Notices& n) { n.expect(y, t0); },
       reports({save("/d/x")}), rels({"d/x"})},
  };
  for (const auto& c : cases) {
    Notices notices;
    c.sent(notices);
    // heard gives back the paths whose reports are left over once our own expectations have been
    // set against them.
    EXPECT_EQ(notices.heard(c.heard, t0), c.theirs) << c.name;
  }
}

TEST(Notices, AReportOfOursIsNotCountedTwice) {
  Notices notices;
  notices.expect(RelPath("x"), t0);
  EXPECT_TRUE(notices.heard(reports({save("/x")}), t0).empty());
  // The first call used up the expectation, so a second report of x is counted as another's.
  EXPECT_EQ(notices.heard(reports({save("/x")}), t0 + 1s), rels({"x"})) << "the second report is someone else's";
}

TEST(Notices, ADoubtIsSettledOnlyByALookTakenAfterIt) {
  const RelPath x("x");
  Notices notices;
  // mark takes a point that later doubts and settles are compared against.
  const auto before = notices.mark();
  notices.doubt({x});
  EXPECT_TRUE(notices.doubted(x));
  // A settle carrying a mark from before the doubt leaves it in place.
  notices.settle(x, before);
  EXPECT_TRUE(notices.doubted(x)) << "a fetch that began before the report may hold the older content";
  const auto after = notices.mark();
  // Doubting again after the mark was taken means that mark cannot settle it either.
  notices.doubt({x});
  notices.settle(x, after);
  EXPECT_TRUE(notices.doubted(x)) << "reported again while the fetch ran";
  // Only a mark taken after the latest doubt clears it.
  notices.settle(x, notices.mark());
  EXPECT_FALSE(notices.doubted(x));
}

}  // namespace
