// Downloads through the engine into its cache, from the test server on
// loopback, beside the HTTP client's own whole-file download into a file in
// the same run (same server, same file, cold cache copy each time): the
// throughput ratio (to the last byte readable in the cache, and to the end
// of the download, which also waits for the file's block signature), the
// time until the first 4 KiB are readable, peak RSS
// across file sizes, and the bytes a delta fetch moves for a file with 1 MiB
// changed.
//
// KORVEL_BENCH_DOWNLOAD_MIB: size of the large file (default 1024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "engine/scheduler/work.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/client_of.hpp"
#include "support/quorvanta_server.hpp"
#include "support/temp_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;
using Clock = std::chrono::steady_clock;

std::size_t mib_size() {
  const char* v = std::getenv("KORVEL_BENCH_DOWNLOAD_MIB");
  return (v && std::atoi(v) > 0 ? static_cast<std::size_t>(std::atoi(v)) : 1024) << 20;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peak_rss_mib() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_maxrss) / 1024;
}

// A file of pseudo-random content, written in pieces.
void make_file(const fs::path& p, std::size_t size, unsigned seed) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(1 << 17);
  for (std::size_t done = 0; done < size;) {
    for (auto& w : buf) w = rng();
    auto n = std::min(size - done, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

struct Setup {
  fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-download-{}", ::getpid());
  fs::path served = dir / "served";
  std::unique_ptr<korvel_test::QuorvantaServer> server;
  std::shared_ptr<const remote::Remote> remote;
  runtime::Runtime rt;

  Setup() {
    fs::create_directories(served);
    server = std::make_unique<korvel_test::QuorvantaServer>(korvel_test::QuorvantaServer::Options{.root = served});
    remote = korvel_test::client_of(*server);
  }
  ~Setup() {
    server.reset();
    fs::remove_all(dir);
  }

  // A fresh engine over an empty cache.
  std::shared_ptr<Engine> engine(const std::string& name) {
    fs::remove_all(dir / name);
    return Engine::spin_up(rt.handle(), remote, std::make_unique<korvel_test::TempStore>(dir / name));
  }
  static void end(std::shared_ptr<Engine> engine) {
    auto status = engine->scheduler().status();
    engine.reset();
    while (!status.sender_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The HTTP client alone: the whole file into a file, chunk by chunk.
  double client_seconds(const std::string& name, const fs::path& into) {
    auto began = Clock::now();
    auto task = [](std::shared_ptr<const remote::Remote> remote, std::string name,
                   fs::path into) -> runtime::Task<bool> {
      auto dl = co_await remote->cat("/" + name);
      if (!dl) co_return false;
      int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::uint64_t at = 0;
      bool ok = fd >= 0;
      while (ok) {
        auto chunk = co_await dl->body->next();
        if (!chunk) break;
        if (!*chunk) ok = false;
        else {
          ok = pwrite_full(fd, **chunk, at).has_value();
          at += (*chunk)->size();
        }
      }
      if (fd >= 0) ::close(fd);
      co_return ok;
    };
    auto ok = runtime::block_on(rt.handle(), task(remote, name, into));
    if (!ok || !*ok) return -1;
    return seconds_since(began);
  }
};

void BM_Download(benchmark::State& state) {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
  const std::size_t size = mib_size();
  Setup setup;
  make_file(setup.served / "big.bin", size, 1);
  std::vector<double> ratios, signed_ratios, first_ms;
  double engine_mibps = 0, client_mibps = 0;
  for (auto _ : state) {
    // The client alone, then the engine, alternating round by round.
    double client = setup.client_seconds("big.bin", setup.dir / "client.bin");
    fs::remove(setup.dir / "client.bin");
    auto engine = setup.engine("data");
    auto began = Clock::now();
    auto reader = engine->block_on(download::fetch_start(engine, path::RelPath("big.bin"), std::nullopt, std::nullopt));
    if (!reader || !*reader) {
      state.SkipWithError("no download");
      break;
    }
    auto first = engine->block_on((*reader)->read(0, 4096));
    first_ms.push_back(seconds_since(began) * 1000);
    // The last byte readable: the whole file is in the cache.
    auto last = engine->block_on((*reader)->read(size - 1, 1));
    double through_engine = seconds_since(began);
    // Done also waits for the block signature, computed afterwards.
    auto done = engine->block_on((*reader)->done());
    double with_signature = seconds_since(began);
    if (!first || !last || !done || client < 0) {
      state.SkipWithError("download failed");
      break;
    }
    ratios.push_back(client / through_engine);
    signed_ratios.push_back(client / with_signature);
    engine_mibps = static_cast<double>(size) / (1 << 20) / through_engine;
    client_mibps = static_cast<double>(size) / (1 << 20) / client;
    reader->reset();
    Setup::end(std::move(engine));
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(first_ms.begin(), first_ms.end());
  std::sort(signed_ratios.begin(), signed_ratios.end());
  if (!ratios.empty()) {
    state.counters["ratio_engine_to_client_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_engine_to_client_min"] = ratios.front();
    state.counters["ratio_with_signature_median"] = signed_ratios[signed_ratios.size() / 2];
    state.counters["first_4KiB_ms_median"] = first_ms[first_ms.size() / 2];
    state.counters["engine_MiBps_last"] = engine_mibps;
    state.counters["client_MiBps_last"] = client_mibps;
    state.counters["file_MiB"] = static_cast<double>(size >> 20);
  }
  log::set_filter(nullptr);
}

// Peak RSS of this process after downloads of growing files: flat when no
// download holds its file in memory.
void BM_DownloadRss(benchmark::State& state) {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
  Setup setup;
  const std::size_t sizes[] = {std::size_t{64} << 20, std::size_t{256} << 20, mib_size()};
  std::vector<double> rss;
  for (auto _ : state) {
    for (std::size_t size : sizes) {
      make_file(setup.served / "grow.bin", size, 2);
      auto engine = setup.engine("rss");
      auto ok = engine->block_on(cache::Cache(engine).hydrate(path::RelPath("grow.bin")));
      if (!ok) state.SkipWithError("download failed");
      Setup::end(std::move(engine));
      rss.push_back(peak_rss_mib());
    }
  }
  state.counters["rss_MiB_after_64MiB"] = rss.at(0);
  state.counters["rss_MiB_after_256MiB"] = rss.at(1);
  state.counters["rss_MiB_after_large"] = rss.at(2);
  state.counters["rss_ratio_large_to_64MiB"] = rss.at(2) / rss.at(0);
  log::set_filter(nullptr);
}

// A delta fetch of a file with 1 MiB changed on the server: the bytes that
// crossed the network against the file's size.
void BM_DeltaFetch(benchmark::State& state) {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
  const std::size_t size = mib_size();
  Setup setup;
  make_file(setup.served / "delta.bin", size, 3);
  double ratio = 0, seconds = 0;
  for (auto _ : state) {
    auto engine = setup.engine("delta");
    fs::create_directories(setup.dir / "delta" / "cache");
    fs::copy_file(setup.served / "delta.bin", setup.dir / "delta" / "cache" / "delta.bin");
    {
      // 1 MiB in the middle of the server's file changes.
      std::fstream f(setup.served / "delta.bin", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2));
      std::string junk(1 << 20, 'z');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto began = Clock::now();
    auto ok = engine->block_on(cache::Cache(engine).hydrate(path::RelPath("delta.bin")));
    seconds = seconds_since(began);
    if (!ok) state.SkipWithError("download failed");
    std::uint64_t wire = 0;
    for (const auto& t : engine->activity()->snapshot().transfers)
      if (t.path == "/delta.bin") wire += t.wire;
    ratio = static_cast<double>(wire) / static_cast<double>(size);
    Setup::end(std::move(engine));
  }
  state.counters["fetched_to_size"] = ratio;
  state.counters["seconds"] = seconds;
  state.counters["file_MiB"] = static_cast<double>(size >> 20);
  log::set_filter(nullptr);
}

}  // namespace

BENCHMARK(BM_Download)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeltaFetch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
