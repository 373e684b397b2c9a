// The FUSE mount end to end, against the test server on loopback, side by
// side in one run: sequential reads of a large file through the mount, cold
// (nothing cached) beside the HTTP client's own download of the same file,
// and warm beside reading the cache copy directly; `ls -l` of a folder of
// 10,000 files, cold and warm; writing a large file and 1,000 files of 4 KiB
// until the server holds them; and the process's resident memory idle and
// after those runs (the test server runs in this process too).
//
// KORVEL_BENCH_MOUNT_MIB: size of the large file (default 1024).
// Needs root or a user allowed to mount FUSE file systems.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/runtime.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "support/client_of.hpp"
#include "support/quorvanta_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::engine;
using Clock = std::chrono::steady_clock;

std::size_t large_size() {
  const char* v = std::getenv("KORVEL_BENCH_MOUNT_MIB");
  return (v && std::atoi(v) > 0 ? static_cast<std::size_t>(std::atoi(v)) : 1024) << 20;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Resident memory now, from /proc/self/status.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      return kib / 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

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

// Reads the whole file in 1 MiB pieces; the bytes read.
std::size_t read_through(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (;;) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

bool run_quiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Setup {
  fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-mount-{}", ::getpid());
  fs::path served = dir / "served";
  fs::path mnt = dir / "mnt";
  std::unique_ptr<korvel_test::QuorvantaServer> server;
  std::shared_ptr<const remote::Remote> remote;
  runtime::Runtime rt;
  std::shared_ptr<korvel_linux::adapter::Adapter> adapter;
  std::unique_ptr<korvel_linux::session::Mount> session;

  Setup() {
    fs::create_directories(served);
    fs::create_directories(mnt);
    server = std::make_unique<korvel_test::QuorvantaServer>(korvel_test::QuorvantaServer::Options{.root = served});
    remote = korvel_test::client_of(*server);
  }
  ~Setup() {
    unmount();
    remote.reset();
    server.reset();
    fs::remove_all(dir);
  }

  // Mounts over a data folder; `fresh` starts it empty (nothing cached).
  bool mount(bool fresh) {
    if (fresh) fs::remove_all(dir / "data");
    auto made = korvel_linux::adapter::Adapter::make(rt.handle(), remote, dir / "data");
    if (!made) return false;
    adapter = *made;
    auto started = korvel_linux::session::Mount::start(korvel_linux::wire::MountFs(adapter), mnt);
    if (!started) return false;
    session = std::move(*started);
    return true;
  }
  void unmount() {
    if (session) (void)session->unmount();
    session.reset();
    if (adapter) {
      auto status = adapter->engine()->scheduler().status();
      adapter.reset();
      while (!status.sender_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The HTTP client alone: the whole file into a file, chunk by chunk.
  double client_seconds(const std::string& name, const fs::path& into) {
    auto began = Clock::now();
    auto task = [](std::shared_ptr<const remote::Remote> remote, std::string name,
                   fs::path into) -> runtime::Task<bool> {
      auto dl = co_await remote->cat("/" + name);
      if (!dl) co_return false;
      std::ofstream out(into, std::ios::binary);
      for (;;) {
        auto chunk = co_await dl->body->next();
        if (!chunk) break;
        if (!*chunk) co_return false;
        out.write(reinterpret_cast<const char*>((*chunk)->data()), static_cast<std::streamsize>((*chunk)->size()));
      }
      co_return static_cast<bool>(out);
    };
    auto ok = runtime::block_on(rt.handle(), task(remote, name, into));
    if (!ok || !*ok) return -1;
    return seconds_since(began);
  }

  // Waits until the server's file has `size` bytes; false after a minute
  // past what a slow disk would need.
  bool served_size(const fs::path& p, std::size_t size) {
    auto limit = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < limit) {
      std::error_code ec;
      if (fs::file_size(p, ec) == size && !ec) return true;
      adapter->engine()->rush();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

void quiet() {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
}

void BM_ReadCold(benchmark::State& state) {
  quiet();
  const std::size_t size = large_size();
  Setup setup;
  make_file(setup.served / "big.bin", size, 1);
  double mount_s = 0, client_s = 0;
  for (auto _ : state) {
    client_s = setup.client_seconds("big.bin", setup.dir / "client.bin");
    fs::remove(setup.dir / "client.bin");
    if (!setup.mount(true)) return state.SkipWithError("mount failed");
    auto began = Clock::now();
    auto got = read_through(setup.mnt / "big.bin");
    mount_s = seconds_since(began);
    setup.unmount();
    if (got != size || client_s < 0) return state.SkipWithError("read failed");
  }
  state.counters["mount_MiBps"] = mib(size) / mount_s;
  state.counters["client_MiBps"] = mib(size) / client_s;
  state.counters["ratio_mount_to_client"] = client_s / mount_s;
  state.counters["file_MiB"] = mib(size);
  log::set_filter(nullptr);
}

void BM_ReadWarm(benchmark::State& state) {
  quiet();
  const std::size_t size = large_size();
  Setup setup;
  make_file(setup.served / "big.bin", size, 1);
  if (!setup.mount(true) || read_through(setup.mnt / "big.bin") != size) return state.SkipWithError("mount failed");
  auto copy = setup.dir / "data" / "cache" / "big.bin";
  // The reads can finish with the download, a moment before its file takes
  // the cache copy's place.
  for (auto limit = Clock::now() + std::chrono::minutes(1); Clock::now() < limit;) {
    std::error_code ec;
    if (fs::file_size(copy, ec) == size && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double mount_s = 0, direct_s = 0;
  for (auto _ : state) {
    auto began = Clock::now();
    auto direct = read_through(copy);
    direct_s = seconds_since(began);
    began = Clock::now();
    auto through = read_through(setup.mnt / "big.bin");
    mount_s = seconds_since(began);
    if (direct != size) return state.SkipWithError("reading the cache copy failed");
    if (through != size) return state.SkipWithError("reading through the mount failed");
  }
  state.counters["mount_MiBps"] = mib(size) / mount_s;
  state.counters["cache_copy_MiBps"] = mib(size) / direct_s;
  state.counters["ratio_mount_to_copy"] = direct_s / mount_s;
  log::set_filter(nullptr);
}

void BM_ListLong(benchmark::State& state) {
  quiet();
  Setup setup;
  fs::create_directories(setup.served / "many");
  for (int i = 0; i < 10000; ++i) std::ofstream(setup.served / "many" / fmt::format("file-{:05}.txt", i)) << i;
  double cold_s = 0, warm_s = 0;
  for (auto _ : state) {
    if (!setup.mount(true)) return state.SkipWithError("mount failed");
    auto began = Clock::now();
    bool ok = run_quiet({"ls", "-l", (setup.mnt / "many").string()});
    cold_s = seconds_since(began);
    began = Clock::now();
    ok = ok && run_quiet({"ls", "-l", (setup.mnt / "many").string()});
    warm_s = seconds_since(began);
    setup.unmount();
    if (!ok) return state.SkipWithError("ls failed");
  }
  state.counters["cold_ms"] = cold_s * 1000;
  state.counters["warm_ms"] = warm_s * 1000;
  log::set_filter(nullptr);
}

void BM_Write(benchmark::State& state) {
  quiet();
  const std::size_t size = large_size();
  Setup setup;
  make_file(setup.dir / "source.bin", size, 2);
  double large_s = 0, small_s = 0, idle_rss = 0, after_rss = 0;
  for (auto _ : state) {
    if (!setup.mount(true)) return state.SkipWithError("mount failed");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_rss = rss_mib();
    auto began = Clock::now();
    bool ok = run_quiet({"cp", (setup.dir / "source.bin").string(), (setup.mnt / "large.bin").string()}) &&
              setup.served_size(setup.served / "large.bin", size);
    large_s = seconds_since(began);
    fs::create_directories(setup.mnt / "small");
    std::string four(4096, 's');
    began = Clock::now();
    for (int i = 0; ok && i < 1000; ++i) {
      std::ofstream out(setup.mnt / "small" / fmt::format("f{:04}", i), std::ios::binary);
      out.write(four.data(), static_cast<std::streamsize>(four.size()));
      ok = static_cast<bool>(out);
    }
    for (int i = 0; ok && i < 1000; ++i) ok = setup.served_size(setup.served / "small" / fmt::format("f{:04}", i), 4096);
    small_s = seconds_since(began);
    after_rss = rss_mib();
    setup.unmount();
    if (!ok) return state.SkipWithError("write failed");
  }
  state.counters["large_s"] = large_s;
  state.counters["large_MiBps"] = mib(size) / large_s;
  state.counters["small_1000x4KiB_s"] = small_s;
  state.counters["rss_idle_MiB"] = idle_rss;
  state.counters["rss_after_MiB"] = after_rss;
  log::set_filter(nullptr);
}

}  // namespace

BENCHMARK(BM_ReadCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWarm)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListLong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
