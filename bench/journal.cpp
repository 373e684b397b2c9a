// The journal's whole round for N new files: recorded, released by one step,
// handed out four at a time as a scheduler would, and settled as saved.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/state/state.hpp"
#include "korvel_core/async/clock.hpp"
#include "korvel_core/config.hpp"
#include "korvel_core/log.hpp"

using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;

namespace {

constexpr std::size_t plays = 4;

// mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the string must stay
// writable; a failure throws rather than returning an unusable path.
std::filesystem::path fresh_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

void BM_JournalRound(benchmark::State& bench) {
  const auto files = static_cast<std::size_t>(bench.range(0));
  const auto ignore = config::Ignore::defaults();
  // Reports no path as an emptied copy, the opposite of all_emptied in the held-overwrite
  // benchmark.
  const state::EmptyCopyTest no_empty_copies = [](const path::RelPath&) { return false; };
  // Keeps only levels ordered at or below Warn during the run; the filter is cleared again after
  // the loop.
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
  for (auto _ : bench) {
    // Making the directory and clock is left out of the timed part, as is removing the directory
    // afterwards.
    bench.PauseTiming();
    auto dir = fresh_dir();
    auto clock = std::make_shared<clock::ManualClock>();
    bench.ResumeTiming();
    {
      auto s = state::State::open(dir / "korvel.db", clock);
      for (std::size_t i = 0; i < files; ++i) {
        path::RelPath p(fmt::format("d{}/f{}.txt", i / 100, i));
        s.record(model::op::Create{p});
        s.record(model::op::Write{p});
      }
      // Moves the manual clock three seconds past the recordings before the first step.
      clock->advance(std::chrono::seconds(3));
      std::size_t settled = 0;
      // Repeats steps until one reports idle, settling every started plan as Saved at once so the
      // next step can hand out more.
      for (;;) {
        auto step = s.step(plays, false, ignore, no_empty_copies);
        if (step.idle) break;
        for (auto& [seq, plan] : step.start) {
          s.settle(seq, play::outcome::Saved{model::Observation{1, 1}, std::nullopt, false});
          ++settled;
        }
      }
      // Each file got a Create and a Write, yet one settle per file is expected: 1000 files give
      // 2000 records and must give 1000 settles.
      if (settled != files) bench.SkipWithError("not every file was settled");
    }
    bench.PauseTiming();
    std::filesystem::remove_all(dir);
    bench.ResumeTiming();
  }
  log::set_filter(nullptr);
  // The invariant rate divides files by the run's time and kInvert turns it over, giving seconds
  // per file, e.g. 2 s over 1000 files is 0.002.
  bench.counters["per_file"] =
      benchmark::Counter(static_cast<double>(files),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A mass overwrite of known files (a checkout, an unpacked archive): every
// truncated copy holds its writes for a while, so one step sees N held
// operations, all under the state lock that FUSE writes wait on.
void BM_StepWithHeldOverwrites(benchmark::State& bench) {
  const auto files = static_cast<std::size_t>(bench.range(0));
  const auto ignore = config::Ignore::defaults();
  const state::EmptyCopyTest all_emptied = [](const path::RelPath&) { return true; };
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
  auto dir = fresh_dir();
  auto clock = std::make_shared<clock::ManualClock>();
  {
    auto s = state::State::open(dir / "korvel.db", clock);
    for (std::size_t i = 0; i < files; ++i) {
      path::RelPath p(fmt::format("d{}/f{}.txt", i / 100, i));
      // A size-100 observation makes each path a known file, so the Write below is an overwrite.
      s.ledger.observe(p, model::Observation{100, 1});
      s.record(model::op::Write{p});
    }
    clock->advance(std::chrono::milliseconds(300));
    // Nothing is settled here, so every iteration steps over the same N held writes.
    for (auto _ : bench) {
      auto step = s.step(plays, false, ignore, all_emptied);
      if (!step.start.empty()) bench.SkipWithError("held writes were released");
    }
  }
  std::filesystem::remove_all(dir);
  log::set_filter(nullptr);
}

}  // namespace

BENCHMARK(BM_StepWithHeldOverwrites)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
// One iteration per size, since each builds a whole new database.
BENCHMARK(BM_JournalRound)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
