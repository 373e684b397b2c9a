// The pin sweep of a pinned folder of small files from the in-process test
// server into an empty cache, beside the same files fetched one after
// another with the HTTP client alone into plain files, in the same run and
// alternating round by round: files per second of each and their ratio
// (sweep ÷ one after another; above 1 when the sweep's parallel downloads
// pay off). The sweep's time includes its listings, the ledger's records
// and the renames into the cache; the peer knows the names and lists
// nothing. The CPU time of the whole process (server included) per file
// shows how much of the difference is work rather than waiting. A third
// side, also alternated, fetches the files with the HTTP client alone six
// at once: what the client and the test server give with the sweep's
// parallelism, so that the sweep's own cost shows apart from theirs.
//
// KORVEL_BENCH_SWEEP_FILES: number of files (default 10,000), spread over
// 10 folders. KORVEL_BENCH_SWEEP_BYTES: size of each (default 1,024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/client_of.hpp"
#include "support/quorvanta_server.hpp"
#include "support/temp_store.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t folders = 10;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && std::atol(v) > 0 ? static_cast<std::size_t>(std::atol(v)) : fallback;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User and system CPU seconds of the whole process so far.
double cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

// Wall and CPU seconds of one side; negative wall time on a failure.
struct Timed {
  double wall = -1;
  double cpu = 0;
};

std::string name_of(std::size_t i) { return fmt::format("pinned/d{}/f{:05}", i % folders, i); }

std::size_t files_under(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
  return n;
}

struct Setup {
  korvel_test::TempDir dir;
  fs::path served = dir / "served";
  std::size_t files = env_or("KORVEL_BENCH_SWEEP_FILES", 10'000);
  std::unique_ptr<korvel_test::QuorvantaServer> server;
  std::shared_ptr<const remote::Remote> remote;
  runtime::Runtime rt;

  Setup() {
    const std::string content(env_or("KORVEL_BENCH_SWEEP_BYTES", 1024), 'k');
    for (std::size_t d = 0; d < folders; ++d) fs::create_directories(served / fmt::format("pinned/d{}", d));
    for (std::size_t i = 0; i < files; ++i) korvel_test::write_file(served / name_of(i), content);
    server = std::make_unique<korvel_test::QuorvantaServer>(
        korvel_test::QuorvantaServer::Options{.root = served, .follow_folder = false});
    remote = korvel_test::client_of(*server);
  }
  ~Setup() { server.reset(); }

  // The sweep of the pinned folder by a fresh engine over an empty cache;
  // failed when it did not fetch every file.
  Timed sweep_seconds() {
    fs::remove_all(dir / "engine");
    auto engine = Engine::spin_up(rt.handle(), remote, std::make_unique<korvel_test::TempStore>(dir / "engine"));
    engine->state()->ledger.pin_set(path::RelPath("pinned"));
    const auto began = Clock::now();
    const double cpu = cpu_seconds();
    auto ran = engine->block_on(Engine::sweep_pins(engine));
    const Timed out{seconds_since(began), cpu_seconds() - cpu};
    auto status = engine->scheduler().status();
    engine.reset();
    while (!status.sender_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ran || files_under(dir / "engine" / "cache") != files) return {};
    return out;
  }

  // The same files with the HTTP client alone, one after another, each body
  // written into a file of its own.
  Timed serial_seconds() { return fetch_seconds("serial", 1); }

  // The same with `lanes` fetches at once, each lane taking every lanes-th file.
  Timed fetch_seconds(const char* name, std::size_t lanes) {
    const fs::path into = dir / name;
    fs::remove_all(into);
    for (std::size_t d = 0; d < folders; ++d) fs::create_directories(into / fmt::format("pinned/d{}", d));
    const auto began = Clock::now();
    const double cpu = cpu_seconds();
    std::atomic<std::size_t> left{lanes};
    std::atomic<bool> failed{false};
    auto lane = [](Setup* self, fs::path into, std::size_t first, std::size_t step, std::atomic<std::size_t>* left,
                   std::atomic<bool>* failed) -> runtime::Task<void> {
      if (!co_await fetch_every(self, into, first, step)) *failed = true;
      --*left;
    };
    for (std::size_t l = 0; l < lanes; ++l) runtime::spawn(rt.handle(), lane(this, into, l, lanes, &left, &failed));
    while (left.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const Timed out{seconds_since(began), cpu_seconds() - cpu};
    if (failed.load() || files_under(into) != files) return {};
    return out;
  }

  // Fetches files first, first + step, ... into `into`; false on a failure.
  static runtime::Task<bool> fetch_every(Setup* self, fs::path into, std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < self->files; i += step) {
      const std::string name = name_of(i);
      auto dl = co_await self->remote->cat("/" + name);
      if (!dl) co_return false;
      int fd = ::open((into / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) co_return false;
      std::uint64_t at = 0;
      bool ok = true;
      while (ok) {
        auto chunk = co_await dl->body->next();
        if (!chunk) break;
        ok = *chunk && pwrite_full(fd, **chunk, at).has_value();
        if (ok) at += (*chunk)->size();
      }
      ::close(fd);
      if (!ok) co_return false;
    }
    co_return true;
  }
};

void BM_PinSweep(benchmark::State& state) {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
  Setup setup;
  std::vector<double> ratios, sweep_rates, serial_rates, six_rates, sweep_cpu, serial_cpu;
  for (auto _ : state) {
    const Timed serial = setup.serial_seconds();
    const Timed sweep = setup.sweep_seconds();
    const Timed six = setup.fetch_seconds("six", 6);
    if (serial.wall < 0 || sweep.wall < 0 || six.wall < 0) {
      state.SkipWithError(sweep.wall < 0 ? "the sweep missed files" : "a fetch failed");
      break;
    }
    state.SetIterationTime(sweep.wall);
    const auto n = static_cast<double>(setup.files);
    sweep_rates.push_back(n / sweep.wall);
    serial_rates.push_back(n / serial.wall);
    six_rates.push_back(n / six.wall);
    ratios.push_back(serial.wall / sweep.wall);
    sweep_cpu.push_back(sweep.cpu * 1e6 / n);
    serial_cpu.push_back(serial.cpu * 1e6 / n);
  }
  if (!ratios.empty()) {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.counters["sweep_files_per_s"] = median(sweep_rates);
    state.counters["serial_files_per_s"] = median(serial_rates);
    state.counters["http6_files_per_s"] = median(six_rates);
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["sweep_cpu_us_per_file"] = median(sweep_cpu);
    state.counters["serial_cpu_us_per_file"] = median(serial_cpu);
    state.counters["files"] = static_cast<double>(setup.files);
  }
  log::set_filter(nullptr);
}

}  // namespace

BENCHMARK(BM_PinSweep)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
