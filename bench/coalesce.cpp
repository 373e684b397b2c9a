// coalesce over a large batch: the sync step folds whole journals through it
// after an outage or a big copy into the mount.
#include "korvel_core/model/coalesce.hpp"

#include <benchmark/benchmark.h>

#include <random>

using namespace korvel_core::model;
using korvel_core::path::RelPath;

namespace {

void BM_Coalesce(benchmark::State& state) {
  const std::size_t n_paths = static_cast<std::size_t>(state.range(0));
  const std::size_t n_ops = static_cast<std::size_t>(state.range(1));
  std::vector<RelPath> paths;
  Observed observed;
  for (std::size_t i = 0; i < n_paths; ++i) {
    paths.emplace_back("dir" + std::to_string(i % 37) + "/file" + std::to_string(i));
    // Only odd indices get an observation, so half the paths have one; i = 3 gives Observation{3,
    // 1003}.
    if (i % 2) observed[paths.back()] = Observation{i, 1000 + i};
  }
  std::mt19937 rng(7);
  std::vector<Operation> ops;
  for (std::size_t i = 0; i < n_ops; ++i) {
    const RelPath& p = paths[rng() % n_paths];
    // A roll of 0 creates, 1 moves to a second random path (possibly the same one), 2 removes, and
    // 3 to 9 write, so about 70% of operations are writes.
    switch (rng() % 10) {
      case 0: ops.emplace_back(op::Create{p}); break;
      case 1: ops.emplace_back(op::Move{p, paths[rng() % n_paths]}); break;
      case 2: ops.emplace_back(op::Remove{p}); break;
      default: ops.emplace_back(op::Write{p}); break;
    }
  }
  // The batch is built once, outside the timed loop, so each iteration times only coalesce over
  // the same operations, starting from an empty first argument.
  for (auto _ : state) benchmark::DoNotOptimize(coalesce({}, ops, observed));
  // Counts operations, not calls, so the rate reads as operations per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n_ops));
}

}  // namespace

BENCHMARK(BM_Coalesce)
    ->Args({100, 1000})
    ->Args({1000, 10000})
    ->Args({10000, 10000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
