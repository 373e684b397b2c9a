// N single-file saves carried through the whole engine loop: recorded (each
// record kicks the scheduler), stepped, replayed by a play that returns
// Saved at once, and settled, until a flush finds the journal idle. Reports
// the process's CPU time per plan (every thread: the recording one and the
// runtime's) and how many passes and wake-ups the scheduler made per plan,
// all of which must stay flat as N grows. The same run with the ledger in
// memory only shows what the loop costs without SQLite.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/play/play.hpp"
#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/port.hpp"

using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;

namespace {

std::filesystem::path fresh_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Store final : public port::LocalStore {
 public:
  Store(const std::filesystem::path& dir, std::filesystem::path ledger)
      : root_(dir / "cache"), ledger_(std::move(ledger)) {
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

// A server that accepts every save at once.
class InstantWork final : public work::Work {
 public:
  runtime::Task<play::Outcome> replay(std::shared_ptr<Engine>, model::Plan, ledger::Seq) override {
    co_return play::outcome::Saved{model::Observation{1, 1}, std::nullopt, false};
  }
  runtime::Task<void> stream(std::shared_ptr<Engine>, scheduler::Stream) override { co_return; }
  runtime::Task<void> sweep(std::shared_ptr<Engine>) override { co_return; }
};

// With `on_disk` false the ledger cannot be opened (its folder does not
// exist) and the state runs on memory alone: what is left is the engine
// loop's own cost.
void run_saves(benchmark::State& bench, bool on_disk) {
  const auto files = static_cast<std::size_t>(bench.range(0));
  // Without a disk the failed open is logged, by design; keep it quiet here.
  log::set_filter([on_disk](log::Level level, std::string_view) { return on_disk && level <= log::Level::Warn; });
  runtime::Runtime rt;
  double cpu = 0;
  std::uint64_t passes = 0, wakeups = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto dir = fresh_dir();
    bench.ResumeTiming();
    double began = process_cpu_seconds();
    {
      Options options;
      options.work = std::make_unique<InstantWork>();
      auto ledger = on_disk ? dir / "korvel.db" : dir / "missing" / "korvel.db";
      auto engine = Engine::spin_up(rt.handle(), nullptr, std::make_unique<Store>(dir, ledger), std::move(options));
      for (std::size_t i = 0; i < files; ++i) {
        path::RelPath p(fmt::format("d{}/f{}.txt", i / 100, i));
        engine->record(model::op::Create{p});
        engine->record(model::op::Write{p});
      }
      (void)engine->block_on(engine->scheduler().flush(std::chrono::hours(1)));
      if (engine->pending() != 0) bench.SkipWithError("the journal was not emptied");
      auto counters = engine->scheduler().counters();
      passes += counters->passes;
      wakeups += counters->wakeups;
      auto status = engine->scheduler().status();
      engine.reset();
      while (!status.sender_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cpu += process_cpu_seconds() - began;
    bench.PauseTiming();
    std::filesystem::remove_all(dir);
    bench.ResumeTiming();
  }
  log::set_filter(nullptr);
  const double plans = static_cast<double>(files) * static_cast<double>(bench.iterations());
  bench.counters["cpu_us_per_plan"] = cpu * 1e6 / plans;
  bench.counters["passes_per_plan"] = static_cast<double>(passes) / plans;
  bench.counters["wakeups_per_plan"] = static_cast<double>(wakeups) / plans;
}

void BM_SchedulerSaves(benchmark::State& bench) { run_saves(bench, true); }
void BM_SchedulerSavesLedgerInMemory(benchmark::State& bench) { run_saves(bench, false); }

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000);
  b->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();
}

}  // namespace

BENCHMARK(BM_SchedulerSaves)->Apply(sizes);
BENCHMARK(BM_SchedulerSavesLedgerInMemory)->Apply(sizes);

BENCHMARK_MAIN();
