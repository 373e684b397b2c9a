#include "korvel_core/model/coalesce.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>

using namespace korvel_core::model;
using korvel_core::path::RelPath;

namespace {

RelPath P(const std::string& s) { return RelPath(s); }

// Each observed path gets a distinct observation, so a plan carrying the wrong
// path's observation shows.
Observed observe(const std::vector<std::string>& names) {
  Observed o;
  std::uint64_t n = 1;
  for (const auto& name : names) {
    o[P(name)] = Observation{n, 1000 + n};
    ++n;
  }
  return o;
}

// "c a", "w a", "mv a b", "rm a"
std::vector<Operation> ops(const std::vector<std::string>& lines) {
  std::vector<Operation> out;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    if (verb == "c")
      out.emplace_back(op::Create{P(a)});
    else if (verb == "w")
      out.emplace_back(op::Write{P(a)});
    else if (verb == "mv")
      out.emplace_back(op::Move{P(a), P(b)});
    else if (verb == "rm")
      out.emplace_back(op::Remove{P(a)});
    else
      ADD_FAILURE() << "bad op " << line;
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> observed;
  std::vector<Plan> old;
  std::vector<std::string> ops;
  std::string expected;
};

}  // namespace

TEST(Coalesce, Cases) {
  const Observed ab = observe({"a"});
  const Case cases[] = {
      {"nothing", {}, {}, {}, ""},
      {"order across kinds",
       {"a", "c", "d", "z"},
       {},
       {"w z", "mv a b", "w c", "rm d"},
       "move a->b, save c, save z, remove d"},
      {"create then remove, new file", {}, {}, {"c a", "rm a"}, ""},
      {"create then remove, known file", {"a"}, {}, {"c a", "rm a"}, "remove a"},
      {"two writes of a known file", {"a"}, {}, {"w a", "w a"}, "save a"},
      {"write, move, write", {"a"}, {}, {"w a", "mv a b", "w b"}, "save b (new) <a, remove a"},
      {"move of a known file", {"a"}, {}, {"mv a b"}, "move a->b"},
      {"move of an unknown file", {}, {}, {"mv a b"}, "save b (new)"},
      {"move onto a known file", {"a", "b"}, {}, {"mv a b"}, "move a->b"},
      {"move and back", {"a"}, {}, {"mv a b", "mv b a"}, ""},
      {"move and back over a known file", {"a", "b"}, {}, {"mv a b", "mv b a"}, "remove b"},
      {"move then remove", {"a"}, {}, {"mv a b", "rm b"}, "remove a"},
      {"rotation through a temporary name",
       {"a", "b", "c"},
       {},
       {"mv a t", "mv b a", "mv c b", "mv t c"},
       "save c <a, save a <b, save b <c"},
      {"idle move then write",
       {"a"},
       {plan::Move{P("a"), P("b"), Observation{1, 1001}}},
       {"w b"},
       "save b (new) <a, remove a"},
      {"idle save then move",
       {"a"},
       {plan::Save{Observation{1, 1001}, P("a"), std::nullopt}},
       {"mv a b"},
       "save b (new), remove a"},
      {"write and move in one batch", {"a"}, {}, {"w a", "mv a b"}, "save b (new) <a, remove a"},
      {"idle new save then remove", {}, {plan::Save{std::nullopt, P("a"), std::nullopt}}, {"rm a"}, ""},
      {"move onto itself", {"a"}, {}, {"mv a a"}, ""},
      // Were b touched by the skipped move, its removal would come first.
      {"move onto itself touches nothing", {"a", "b"}, {}, {"mv b b", "rm a", "rm b"}, "remove a, remove b"},
      {"removals and moves in order of first touch",
       {"a", "m", "z"},
       {},
       {"rm z", "mv m n", "rm a"},
       "move m->n, remove z, remove a"},
      {"independent moves in order of first touch",
       {"a", "z"},
       {},
       {"mv z y", "mv a b"},
       "move z->y, move a->b"},
      // Observations are read now: the old plans' own knowledge does not count.
      {"idle save of a file the server no longer shows",
       {},
       {plan::Save{Observation{1, 1001}, P("a"), P("x")}},
       {},
       "save a (new)"},
      {"idle save keeps an observed base",
       {"x"},
       {plan::Save{std::nullopt, P("a"), P("x")}},
       {},
       "save a (new) <x"},
      {"idle move of a file the server no longer shows",
       {"t"},
       {plan::Move{P("f"), P("t"), Observation{1, 1001}}},
       {},
       "save t"},
      {"folder removal stays last",
       {"d/x", "e"},
       {plan::Remove{P("d"), true}, plan::Save{std::nullopt, P("n"), std::nullopt}},
       {"w d/x", "rm e", "c d/y"},
       "save d/x, save d/y (new), save n (new), remove e, rmdir d"},
      {"swap of two known files", {"a", "b"}, {}, {"mv a t", "mv b a", "mv t b"}, "save b <a, save a <b"},
      {"chain that is no cycle", {"a", "b"}, {}, {"mv b c", "mv a b"}, "move b->c, move a->b"},
      // The first touch of a comes before that of d, yet d must leave before a arrives.
      {"chain touched from its head",
       {"a", "c", "d"},
       {},
       {"mv a c", "mv d b", "mv c d"},
       "move d->b, move a->d, remove c"},
      // A file's name comes back as a folder: the old file must go first, or
      // nothing can be put beneath it on the server.
      {"removed file's name becomes a folder", {"a"}, {}, {"rm a", "c a/x"}, "remove a, save a/x (new)"},
      {"file moved beneath its own name", {"a"}, {}, {"mv a t", "mv t a/x"}, "remove a, save a/x (new)"},
      // A swap through a folder of one file's name: each move waits on the
      // other, so both become uploads, after the file in the folder's way.
      {"swap through a folder of a file's name",
       {"a", "d", "f"},
       {},
       {"mv a f", "mv d a", "mv f d/e"},
       "remove d, save a, save d/e (new) <a, remove f"},
      // The idle move replaced the server's a; moving the file on must still remove that old a.
      {"idle move onto a known file, moved on",
       {"a", "b", "c"},
       {plan::Move{P("b"), P("a"), Observation{2, 1002}}},
       {"mv a c"},
       "move b->c, remove a"},
  };
  (void)ab;
  for (const auto& c : cases) {
    auto result = coalesce(c.old, ops(c.ops), observe(c.observed));
    EXPECT_EQ(render(result), c.expected) << c.name;
  }
}

TEST(Coalesce, PlansCarryTheirOwnPathsObservation) {
  const Observed obs = observe({"a", "b", "c"});
  auto result = coalesce({}, ops({"mv a t", "mv b a", "mv c b", "mv t c"}), obs);
  ASSERT_EQ(result.size(), 3u);
  for (const auto& plan : result) {
    const auto& save = std::get<plan::Save>(plan.v);
    ASSERT_TRUE(save.known.has_value());
    EXPECT_EQ(*save.known, obs.at(save.path)) << to_string(plan);
  }
  // A move carries its source's observation, read now, not copied from the old plan.
  auto moved = coalesce({plan::Move{P("a"), P("b"), Observation{99, 99}}}, {}, obs);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(std::get<plan::Move>(moved[0].v).seen, obs.at(P("a")));
}

TEST(CycleMembers, FindsClosedChainsOnly) {
  using Pairs = std::vector<std::pair<RelPath, RelPath>>;
  EXPECT_TRUE(cycle_members({}).empty());
  EXPECT_EQ(cycle_members(Pairs{{P("a"), P("b")}, {P("b"), P("a")}}), (std::set<RelPath>{P("a"), P("b")}));
  EXPECT_TRUE(cycle_members(Pairs{{P("a"), P("b")}, {P("b"), P("c")}}).empty());
  // A tail leading into a cycle is not part of it.
  EXPECT_EQ(cycle_members(Pairs{{P("x"), P("a")}, {P("a"), P("b")}, {P("b"), P("a")}}),
            (std::set<RelPath>{P("a"), P("b")}));
  EXPECT_EQ(cycle_members(Pairs{{P("a"), P("b")}, {P("b"), P("c")}, {P("c"), P("a")}}),
            (std::set<RelPath>{P("a"), P("b"), P("c")}));
}

// Model-based check: whatever the local operations, replaying the plans on a
// model of the server must leave it holding what the local folder holds.
namespace {

using Files = std::map<RelPath, std::string>;  // path -> content identity

struct World {
  Files server;
  Files local;
  Observed observed;
  int counter = 0;
};

// A file can sit at p only when no file sits above it or below it.
bool can_hold(const Files& files, const RelPath& p) {
  for (const auto& [k, _] : files)
    if (p.is_descendant_of(k) || k.is_descendant_of(p)) return false;
  return true;
}

std::optional<Operation> random_op(World& w, std::mt19937& rng, const std::vector<RelPath>& names) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  const RelPath& p = names[pick(rng)];
  const RelPath& q = names[pick(rng)];
  switch (kind(rng)) {
    case 0:
      if (w.local.contains(p) || !can_hold(w.local, p)) return std::nullopt;
      w.local[p] = "new" + std::to_string(++w.counter);
      return op::Create{p};
    case 1:
      if (!w.local.contains(p)) return std::nullopt;
      w.local[p] = "write" + std::to_string(++w.counter);
      return op::Write{p};
    case 2:
      if (!w.local.contains(p)) return std::nullopt;
      if (p != q) {
        Files without = w.local;
        without.erase(p);
        if (q.is_descendant_of(p) || !can_hold(without, q)) return std::nullopt;
        w.local[q] = w.local[p];
        w.local.erase(p);
      }
      return op::Move{p, q};
    default:
      if (!w.local.contains(p)) return std::nullopt;
      w.local.erase(p);
      return op::Remove{p};
  }
}

// The path at which a plan puts a file on the server, if any.
const RelPath* target_of(const Plan& plan) {
  if (auto* s = std::get_if<plan::Save>(&plan.v)) return &s->path;
  if (auto* m = std::get_if<plan::Move>(&plan.v)) return &m->to;
  return nullptr;
}

void run_plans(Files& server, const Files& local, const std::vector<Plan>& plans) {
  for (const auto& plan : plans) {
    if (const RelPath* target = target_of(plan)) {
      for (const auto& [k, _] : server)
        ASSERT_FALSE(target->is_descendant_of(k))
            << "put under the server's file " << k << ": " << to_string(plan);
    }
    if (auto* s = std::get_if<plan::Save>(&plan.v)) {
      ASSERT_TRUE(local.contains(s->path)) << "upload of a missing local file " << to_string(plan);
      server[s->path] = local.at(s->path);
    } else if (auto* m = std::get_if<plan::Move>(&plan.v)) {
      ASSERT_TRUE(server.contains(m->from)) << "move of a missing server file " << to_string(plan);
      server[m->to] = server[m->from];
      server.erase(m->from);
    } else if (auto* r = std::get_if<plan::Remove>(&plan.v)) {
      server.erase(r->path);
    }
  }
}

}  // namespace

TEST(Coalesce, ReplayedPlansReachTheLocalState) {
  // d and d/e let a removed file's name come back as a folder.
  const std::vector<RelPath> names{P("a"), P("b"), P("c"), P("d"), P("d/e"), P("f")};
  for (unsigned seed = 0; seed < 20000; ++seed) {
    std::mt19937 rng(seed);
    World w;
    for (const auto& n : names)
      if (rng() % 2 && can_hold(w.server, n)) {
        w.server[n] = "orig:" + n.str();
        w.observed[n] = Observation{n.str().size(), 1};
      }
    w.local = w.server;

    // Three debounce windows: each window's plans sit idle in the journal and
    // are folded again, together with the next window's operations.
    std::vector<Operation> all;
    int n_ops = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n_ops; ++i)
      if (auto op = random_op(w, rng, names)) all.push_back(*op);
    auto cut = all.begin() + static_cast<std::ptrdiff_t>(rng() % (all.size() + 1));
    auto cut2 = cut + static_cast<std::ptrdiff_t>(rng() % (all.end() - cut + 1));
    std::vector<Operation> first(all.begin(), cut), second(cut, cut2), third(cut2, all.end());

    auto idle = coalesce({}, first, w.observed);
    idle = coalesce(idle, second, w.observed);
    auto plans = coalesce(idle, third, w.observed);
    Files server = w.server;
    run_plans(server, w.local, plans);
    if (::testing::Test::HasFailure() || server != w.local) {
      FAIL() << "seed " << seed << ": ops [" << render(first) << "] then [" << render(second) << "] then ["
             << render(third) << "] planned [" << render(plans) << "]";
    }
  }
}
