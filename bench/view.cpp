// The merged listing of one folder: N files listed by the server, 1,000 of
// them touched by local work (writes, removals, moves, new files with cache
// copies), merged with the pending work as the mount does for every
// listing. Run at 10,000 files for the time per listing, and from 1,000 to
// 100,000 for its growth.
//
// And the lookup of one name in a folder where 10, 1,000 or 10,000 new files
// wait for their uploads (each with a cache copy), as the mount answers a
// lookup or an attribute request: its cost should not grow with the pending
// work.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/play/play.hpp"
#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/async/clock.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/port.hpp"

using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;

namespace {

constexpr int edits = 1000;

std::filesystem::path fresh_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

class Store final : public port::LocalStore {
 public:
  explicit Store(const std::filesystem::path& dir) : root_(dir / "cache"), ledger_(dir / "korvel.db") {
    std::filesystem::create_directories(root_);
  }
  const std::filesystem::path& cache_root() const override { return root_; }
  const std::filesystem::path& ledger_path() const override { return ledger_; }
  Expected<void, IoError> relocate(const path::RelPath&, const path::RelPath&) const override { return {}; }
  void settled(const path::RelPath&, std::optional<std::filesystem::file_time_type>) const override {}

 private:
  std::filesystem::path root_;
  std::filesystem::path ledger_;
};

// Uploads that never get through: every plan stays in the journal, due
// again only when the manual clock moves.
class Stuck final : public work::Work {
 public:
  runtime::Task<play::Outcome> replay(std::shared_ptr<Engine>, model::Plan, ledger::Seq) override {
    co_return play::outcome::Failed{IoError::with_text(EIO, "held")};
  }
  runtime::Task<void> stream(std::shared_ptr<Engine>, scheduler::Stream) override { co_return; }
  runtime::Task<void> sweep(std::shared_ptr<Engine>) override { co_return; }
};

void BM_MergedListing(benchmark::State& bench) {
  const auto files = static_cast<int>(bench.range(0));
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Error; });
  auto dir = fresh_dir();
  {
    runtime::Runtime rt({.workers = 1, .blocking = 1});
    auto clock = std::make_shared<clock::ManualClock>();
    Options options;
    options.clock = clock;
    auto engine = Engine::spin_up(rt.handle(), nullptr, std::make_unique<Store>(dir), std::move(options));
    std::vector<remote::file::FileInfo> listing;
    listing.reserve(files);
    for (int i = 0; i < files; ++i) {
      remote::file::FileInfo f;
      f.name = fmt::format("f{:06}.txt", i);
      f.size = 100;
      f.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
      listing.push_back(std::move(f));
    }
    const path::RelPath folder("docs");
    {
      auto s = engine->state();
      for (int i = 0; i < files; ++i) s->ledger.observations.emplace(folder.join(listing[i].name), model::Observation{100, 1700000000});
    }
    // A quarter each: writes of listed files, removals, moves within the
    // folder, new files with a cache copy.
    std::filesystem::create_directories(dir / "cache/docs");
    for (int i = 0; i < edits; ++i) {
      auto listed = folder.join(fmt::format("f{:06}.txt", (i * 7919) % files));
      switch (i % 4) {
        case 0: engine->record(model::op::Write{listed}); break;
        case 1: engine->record(model::op::Remove{listed}); break;
        case 2: engine->record(model::op::Move{listed, folder.join(fmt::format("moved{:04}.txt", i))}); break;
        default: {
          auto fresh = folder.join(fmt::format("new{:04}.txt", i));
          std::ofstream(dir / "cache" / fresh.str()) << "new";
          engine->record(model::op::Create{fresh});
        }
      }
    }
    view::View view(engine);
    std::size_t entries = 0;
    for (auto _ : bench) {
      bench.PauseTiming();
      auto copy = listing;
      bench.ResumeTiming();
      view.merge(folder, copy);
      entries = copy.size();
      benchmark::DoNotOptimize(copy.data());
    }
    bench.counters["entries"] = static_cast<double>(entries);
    bench.SetComplexityN(files);
    engine.reset();
  }
  std::filesystem::remove_all(dir);
}

// The lookup of names in a folder of `pending` new files awaiting upload,
// with the folder's listing fresh: a listed file that no pending work
// touches, a pending file, and a name that is nowhere (a create's lookup).
void BM_LookupAmongPending(benchmark::State& bench) {
  const auto pending = static_cast<int>(bench.range(0));
  // The failed uploads are expected here.
  log::set_filter([](log::Level, std::string_view) { return false; });
  auto dir = fresh_dir();
  {
    runtime::Runtime rt({.workers = 1, .blocking = 1});
    auto clock = std::make_shared<clock::ManualClock>();
    Options options;
    options.clock = clock;
    options.work = std::make_unique<Stuck>();
    auto engine = Engine::spin_up(rt.handle(), nullptr, std::make_unique<Store>(dir), std::move(options));
    const path::RelPath folder("docs");
    std::filesystem::create_directories(dir / "cache/docs");
    remote::file::FileInfo listed;
    listed.name = "listed.txt";
    listed.size = 100;
    listed.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    engine->state()->ledger.observations.emplace(folder.join(listed.name), model::Observation{100, 1700000000});
    for (int i = 0; i < pending; ++i) {
      auto fresh = folder.join(fmt::format("new{:05}.txt", i));
      std::ofstream(dir / "cache" / fresh.str()) << "new";
      engine->record(model::op::Create{fresh});
    }
    // Folded into upload plans, as they wait while the server takes them.
    clock->advance(std::chrono::seconds(10));
    engine->step(0, true);
    // The scheduler tries each once and fails it; then all wait.
    auto settled = [&] {
      auto s = engine->state();
      return s->journal.running.empty() && std::all_of(s->journal.plans.begin(), s->journal.plans.end(),
                                                       [](const auto& e) { return e.second.attempts > 0; });
    };
    while (!settled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const path::RelPath names[] = {folder.join(listed.name), folder.join(fmt::format("new{:05}.txt", pending / 2)),
                                   folder.join("absent.txt")};
    view::View view(engine);
    std::size_t found = 0;
    for (auto _ : bench) {
      for (const auto& name : names) {
        std::optional<remote::file::FileInfo> entry;
        if (name.name() == listed.name) entry = listed;
        found += view.merge_child(name, std::move(entry)).has_value();
      }
    }
    benchmark::DoNotOptimize(found);
    bench.SetItemsProcessed(bench.iterations() * std::size(names));
    engine.reset();
  }
  std::filesystem::remove_all(dir);
}

// The floor for the lookups above: one stat of the cache copy of each of the
// same three names, in a folder of as many files, and nothing else.
void BM_StatOfTheSameNames(benchmark::State& bench) {
  const auto pending = static_cast<int>(bench.range(0));
  auto dir = fresh_dir();
  const auto folder = dir / "cache/docs";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "listed.txt") << "listed";
  for (int i = 0; i < pending; ++i) std::ofstream(folder / fmt::format("new{:05}.txt", i)) << "new";
  const std::filesystem::path names[] = {folder / "listed.txt", folder / fmt::format("new{:05}.txt", pending / 2),
                                         folder / "absent.txt"};
  std::size_t found = 0;
  for (auto _ : bench) {
    for (const auto& name : names) {
      struct ::stat meta {};
      found += ::stat(name.c_str(), &meta) == 0;
    }
  }
  benchmark::DoNotOptimize(found);
  bench.SetItemsProcessed(bench.iterations() * std::size(names));
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_StatOfTheSameNames)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupAmongPending)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergedListing)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergedListing)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK_MAIN();
