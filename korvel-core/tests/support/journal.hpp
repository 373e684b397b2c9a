#pragma once
// A sync state over a temporary database and a hand-driven clock, with short
// texts for operations and journals so cases read as tables.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "engine/state/state.hpp"
#include "korvel_core/async/clock.hpp"
#include "korvel_core/config.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
using korvel_core::model::Operation;
using korvel_core::path::RelPath;

// "c a", "w a", "mv a b", "rm a".
Operation parse_op(std::string_view line);
// The journal's plans in seq order, as display texts joined by ", ".
std::string plans_text(const engine::state::State& state);
// The pending operations, as display texts joined by ", ".
std::string pending_text(const engine::state::State& state);

class JournalTest : public ::testing::Test {
 protected:
  using State = engine::state::State;

  State open() { return State::open(db, clock); }
  // Sets the clock to `ms` milliseconds after the test's start.
  void at(long ms) { clock->set(start + std::chrono::milliseconds(ms)); }
  async::clock::Instant instant(long ms) const { return start + std::chrono::milliseconds(ms); }
  engine::state::StepResult step(State& s, std::size_t limit = 4, bool forced = false) {
    return s.step(limit, forced, ignore, [this](const RelPath& p) { return empty_copies.contains(p); });
  }

  TempDir dir;
  std::filesystem::path db = dir / "korvel.db";
  std::shared_ptr<async::clock::ManualClock> clock = std::make_shared<async::clock::ManualClock>();
  async::clock::Instant start = clock->now();
  korvel_core::config::Ignore ignore = korvel_core::config::Ignore::defaults();
  std::set<RelPath> empty_copies;
};

}  // namespace korvel_test
