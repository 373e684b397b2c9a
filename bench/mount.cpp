// The FUSE mount end to end, against the test server on loopback, side by
// side in one run: sequential reads of a large file through the mount, cold
// (nothing cached) beside the HTTP client's own download of the same file,
// and warm beside reading the cache copy directly; `ls -l` of a folder of
// 10,000 files, cold and warm; writing a large file and 1,000 files of 4 KiB
// until the server holds them; and the process's resident memory idle and
// after those runs (the test server runs in this process too).
// The SFTP runs do the same over a real sshd, signed in as the test user:
// the cold read beside OpenSSH's `sftp` get of the same file and the
// Quorvanta mount's cold read, and the 1,000 small files beside the same
// through the Quorvanta mount, in alternating rounds, with the medians and
// the load average.
//
// KORVEL_BENCH_MOUNT_MIB: size of the large file (default 1024).
// KORVEL_BENCH_MOUNT_ROUNDS: rounds of the SFTP runs (default 5).
// Needs root (sshd, the test user, FUSE mounts).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/measure.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_core/remote/sftp.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "support/client_of.hpp"
#include "support/quorvanta_server.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/test_user.hpp"

extern char** environ;

namespace {

using korvel_bench::load;
using korvel_bench::median;
using korvel_bench::read_through;
using korvel_bench::run_quiet;

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::async;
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
  // `over` replaces the test server's client.
  bool mount(bool fresh, std::shared_ptr<const remote::Remote> over = {}) {
    // The engine dropped last may still be closing its ledger's files.
    std::error_code ec;
    for (int i = 0; fresh && i < 500 && (fs::remove_all(dir / "data", ec), ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ec) return false;
    auto made = korvel_linux::adapter::Adapter::make(rt.handle(), over ? over : remote, dir / "data");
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

// A folder served by a real sshd to the SFTP backend, signed in as the test
// user with a key of its own; OpenSSH's `sftp` uses the same key.
struct SftpSide {
  korvel_test::TempDir home;
  korvel_test::Sshd server;
  fs::path served;
  std::shared_ptr<const remote::Remote> remote;

  // `folder` becomes the test user's, reached through a link in the
  // server's starting folder.
  explicit SftpSide(const fs::path& folder) : served(folder) {
    const auto user = korvel_test::test_user();
    if (!user) throw std::runtime_error("no test user");
    server.prepare_client(home / ".ssh");
    fs::create_directories(served);
    if (::chown(served.c_str(), user->uid, user->gid) != 0) throw std::runtime_error("chown");
    fs::create_symlink(served, server.files() / "bench");
    remote = std::make_shared<const remote::Remote>(remote::Remote::Backend(remote::sftp::Sftp(
        remote::sftp::Address{"127.0.0.1", server.port(), korvel_test::login_name(), "bench"}, home / ".ssh", false)));
  }

  // OpenSSH's client in batch mode fetching a served file, with nothing of
  // the invoking user's configuration; seconds, or -1.
  double get_seconds(const std::string& name, const fs::path& into) const {
    const auto batch = home / "batch";
    std::ofstream(batch) << "get bench/" << name << " " << into.string() << "\n";
    const auto ssh = home / ".ssh";
    const auto began = Clock::now();
    const int status = korvel_test::run_program(
        {"/usr/bin/sftp", "-q", "-b", batch.string(), "-F", "/dev/null", "-P", std::to_string(server.port()), "-o",
         "IdentityFile=" + (ssh / "id_ed25519").string(), "-o", "IdentitiesOnly=yes", "-o",
         "UserKnownHostsFile=" + (ssh / "known_hosts").string(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
         "BatchMode=yes", korvel_test::login_name() + "@127.0.0.1"});
    return status == 0 ? seconds_since(began) : -1;
  }
};

int rounds() {
  const char* v = std::getenv("KORVEL_BENCH_MOUNT_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 5;
}

std::string figures(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", x);
  return out;
}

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

// Each round reads the file cold three ways, in an order that turns from
// round to round: `sftp` get, the mount over SFTP, the mount over the test
// server. Ratios are taken within a round, so that both sides meet much the
// same load.
void BM_SftpReadCold(benchmark::State& state) {
  quiet();
  const std::size_t size = large_size();
  Setup setup;
  SftpSide sftp(setup.dir / "sftp-served");
  make_file(setup.served / "big.bin", size, 1);
  fs::create_hard_link(setup.served / "big.bin", sftp.served / "big.bin");
  std::vector<double> get, over_sftp, over_quorvanta, to_get, to_quorvanta;
  const double load_before = load();
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      double seconds[3] = {-1, -1, -1};
      for (int k = 0; k < 3; ++k) {
        const int which = (round + k) % 3;
        if (which == 0) {
          seconds[0] = sftp.get_seconds("big.bin", setup.dir / "peer.bin");
          std::error_code ec;
          const bool whole = fs::file_size(setup.dir / "peer.bin", ec) == size && !ec;
          fs::remove(setup.dir / "peer.bin", ec);
          if (!whole) seconds[0] = -1;
        } else {
          if (!setup.mount(true, which == 1 ? sftp.remote : nullptr)) return state.SkipWithError("mount failed");
          const auto began = Clock::now();
          if (read_through(setup.mnt / "big.bin") == size) seconds[which] = seconds_since(began);
          setup.unmount();
        }
      }
      if (seconds[0] < 0 || seconds[1] < 0 || seconds[2] < 0) return state.SkipWithError("a read failed");
      get.push_back(mib(size) / seconds[0]);
      over_sftp.push_back(mib(size) / seconds[1]);
      over_quorvanta.push_back(mib(size) / seconds[2]);
      to_get.push_back(seconds[0] / seconds[1]);
      to_quorvanta.push_back(seconds[2] / seconds[1]);
    }
  }
  const double load_after = load();
  state.counters["sftp_mount_MiBps"] = median(over_sftp);
  state.counters["sftp_get_MiBps"] = median(get);
  state.counters["quorvanta_mount_MiBps"] = median(over_quorvanta);
  state.counters["ratio_to_sftp_get"] = median(to_get);
  state.counters["ratio_to_quorvanta_mount"] = median(to_quorvanta);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_after;
  std::printf("cold read of %.0f MiB, MiB/s by round: sftp mount [%s], sftp get [%s], quorvanta mount [%s]\n",
              mib(size), figures(over_sftp).c_str(), figures(get).c_str(), figures(over_quorvanta).c_str());
  log::set_filter(nullptr);
}

// Each round writes 1,000 files of 4 KiB into a fresh folder through each
// mount in turn, and waits until the server holds every one of them.
void BM_SftpSmallWrites(benchmark::State& state) {
  quiet();
  Setup setup;
  SftpSide sftp(setup.dir / "sftp-served");
  const std::string four(4096, 's');
  std::vector<double> over_sftp, over_quorvanta, to_quorvanta;
  const double load_before = load();
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      double seconds[2] = {-1, -1};
      for (int k = 0; k < 2; ++k) {
        const int which = (round + k) % 2;  // 0: sftp, 1: the test server
        const fs::path& served = which == 0 ? sftp.served : setup.served;
        if (!setup.mount(true, which == 0 ? sftp.remote : nullptr)) return state.SkipWithError("mount failed");
        const auto folder = fmt::format("small-{}", round);
        const auto began = Clock::now();
        bool ok = fs::create_directory(setup.mnt / folder);
        for (int i = 0; ok && i < 1000; ++i) {
          std::ofstream out(setup.mnt / folder / fmt::format("f{:04}", i), std::ios::binary);
          out.write(four.data(), static_cast<std::streamsize>(four.size()));
          out.close();
          ok = static_cast<bool>(out);
        }
        for (int i = 0; ok && i < 1000; ++i)
          ok = setup.served_size(served / folder / fmt::format("f{:04}", i), four.size());
        if (ok) seconds[which] = seconds_since(began);
        setup.unmount();
      }
      if (seconds[0] < 0 || seconds[1] < 0) return state.SkipWithError("writing failed");
      over_sftp.push_back(seconds[0]);
      over_quorvanta.push_back(seconds[1]);
      to_quorvanta.push_back(seconds[1] / seconds[0]);
    }
  }
  const double load_after = load();
  state.counters["sftp_1000x4KiB_s"] = median(over_sftp);
  state.counters["quorvanta_1000x4KiB_s"] = median(over_quorvanta);
  state.counters["ratio_to_quorvanta"] = median(to_quorvanta);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_after;
  log::set_filter(nullptr);
}

}  // namespace

BENCHMARK(BM_ReadCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWarm)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListLong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SftpReadCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SftpSmallWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
