/*
 * Checks the model types in turn. Observation is built from an optional time, from a remote
 * FileInfo and from local stat metadata. Plan variants render as text and report the paths they
 * name, which paths they touch and a one-letter code. Operation variants render in short forms and
 * compare for equality.
 */
#include "korvel_core/model.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace korvel_core::model;
using korvel_core::path::RelPath;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

namespace {
// Short helper so the case tables stay readable.
RelPath P(const char* s) { return RelPath(s); }
}  // namespace

TEST(Observation, WholeSecondsFromTheEpoch) {
  struct Case {
    std::optional<Clock::time_point> time;
    std::uint64_t expected;
  };
  // The time is truncated to whole seconds, so 1999 ms gives 1. A missing time or any time before
  // the epoch, even by one millisecond, gives 0, while the size of 7 passes through unchanged.
  const Case cases[] = {
      {Clock::time_point(seconds(1)), 1},  {Clock::time_point(milliseconds(1999)), 1}, {std::nullopt, 0},
      {Clock::time_point(seconds(-5)), 0}, {Clock::time_point(milliseconds(-1)), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Observation::make(7, c.time), (Observation{7, c.expected}));
}

TEST(Observation, OfFolderEntryWithoutSizeIsZero) {
  korvel_core::remote::file::FileInfo dir;
  dir.name = "d";
  dir.is_dir = true;
  dir.mtime = Clock::time_point(seconds(42));
  // A folder entry that sets no size comes out with size 0 beside its 42-second mtime.
  EXPECT_EQ(Observation::of(dir), (Observation{0, 42}));
}

TEST(Observation, OfLocalMetadata) {
  struct Case {
    std::int64_t size;
    timespec mtime;
    Observation expected;
  };
  // Nanoseconds are dropped, so 7 s 999999999 ns gives 7. A negative seconds value gives 0. A size
  // of 2^40 survives the move from signed st_size to the unsigned field.
  const Case cases[] = {
      {5, {7, 999'999'999}, {5, 7}},
      {0, {0, 0}, {0, 0}},
      {12, {-10, 500}, {12, 0}},
      {1ll << 40, {1'700'000'000, 0}, {1ull << 40, 1'700'000'000}},
  };
  for (const auto& c : cases) {
    struct ::stat meta {};
    meta.st_size = c.size;
    meta.st_mtim = c.mtime;
    EXPECT_EQ(Observation::of_local(meta), c.expected) << c.size;
  }
}

TEST(Plan, DisplayTexts) {
  const Observation o{1, 2};
  struct Case {
    Plan plan;
    const char* text;
  };
  // A Save without an observation is marked "(new)", and an origin path is appended after "<".
  // Remove shows as "rmdir" when its flag is set.
  const Case cases[] = {
      {plan::Save{std::nullopt, P("p"), std::nullopt}, "save p (new)"},
      {plan::Save{o, P("p"), P("b")}, "save p <b"},
      {plan::Save{std::nullopt, P("a/x"), P("a/w")}, "save a/x (new) <a/w"},
      {plan::Save{o, P("a/x"), std::nullopt}, "save a/x"},
      {plan::Move{P("a"), P("b"), o}, "move a->b"},
      {plan::Remove{P("a"), false}, "remove a"},
      {plan::Remove{P("a"), true}, "rmdir a"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.plan), c.text);
  // render joins the texts with ", " and gives an empty string for an empty list.
  EXPECT_EQ(render(std::vector<Plan>{}), "");
  EXPECT_EQ(
      render(std::vector<Plan>{plan::Save{std::nullopt, P("a"), std::nullopt}, plan::Remove{P("b"), false}}),
      "save a (new), remove b");
  EXPECT_EQ(render(std::vector<Operation>{op::Create{P("a")}, op::Write{P("a")}, op::Move{P("a"), P("b")},
                                          op::Remove{P("b")}}),
            "c a, w a, mv a->b, rm b");
}

TEST(Plan, PathsAndTouches) {
  Plan save = plan::Save{std::nullopt, P("p"), P("b")};
  // A Save with an origin names two paths, and the origin comes second.
  ASSERT_EQ(save.paths().size(), 2u);
  EXPECT_EQ(*save.paths()[1], P("b"));
  EXPECT_TRUE(save.touches(P("b")));
  // Touching covers paths beneath a named path, such as b/x under b.
  EXPECT_TRUE(save.touches(P("b/x")));

  Plan remove = plan::Remove{P("a"), false};
  struct Case {
    const char* path;
    bool touches;
  };
  // Matching goes by whole components, so "ab" is not touched by a plan on "a". The root is not
  // touched by a plan that names only "a".
  const Case cases[] = {{"a/b/c", true}, {"a", true}, {"ab", false}, {"", false}, {"b", false}};
  for (const auto& c : cases) EXPECT_EQ(remove.touches(P(c.path)), c.touches) << c.path;
  // An enclosing folder is touched too, and the root by a plan that names the root.
  EXPECT_TRUE(Plan(plan::Remove{P("a/b"), true}).touches(P("a")));
  EXPECT_TRUE(Plan(plan::Remove{P(""), true}).touches(P("")));

  Plan move = plan::Move{P("a"), P("x/y"), Observation{}};
  // A move touches the folder enclosing its destination, x for x/y.
  EXPECT_TRUE(move.touches(P("x")));
  EXPECT_EQ(move.letter(), 'm');
  EXPECT_EQ(save.letter(), 's');
  EXPECT_EQ(remove.letter(), 'r');
  // A Remove with its flag set takes 'd' rather than 'r'.
  EXPECT_EQ(Plan(plan::Remove{P("a"), true}).letter(), 'd');
}

TEST(Operation, Equality) {
  // Operations compare by kind and by the order of their paths, so a->b differs from b->a.
  EXPECT_NE(Operation(op::Move{P("a"), P("b")}), Operation(op::Move{P("b"), P("a")}));
  EXPECT_NE(Operation(op::Write{P("a")}), Operation(op::Create{P("a")}));
  EXPECT_EQ(Operation(op::Remove{P("a")}), Operation(op::Remove{P("a")}));
  std::vector<Operation> ops{op::Write{P("a")}, op::Move{P("a"), P("b")}};
  EXPECT_TRUE(contains(ops, op::Move{P("a"), P("b")}));
  EXPECT_FALSE(contains(ops, op::Create{P("a")}));
}
