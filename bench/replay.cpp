// Saves replayed against the in-process test server.
//
// BM_DeltaSave: a large file with one byte changed, saved once as a delta
// (the ledger holds the signature of the server's copy) and once whole (it
// holds none). Each save runs in a fresh child process, so its peak RSS is
// its own, and it is measured from the start of the replay (the ledger's
// setup before it is left out). Counters: wire_ratio (request body bytes of the delta save / file
// size), time_ratio (wall time of the delta save / the whole one), and the
// peak RSS of each child in MiB, which must stay flat as the size grows.
//
// BM_SmallFiles: 1,000 small new files recorded, planned, replayed and
// settled through the engine until a flush returns, against the same 1,000
// uploads made one after another with the HTTP client alone, each in a fresh
// child. Counters: plans_per_s, uploads_per_s and their ratio.
//
// The children are this program run again with "--child".

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/play/play.hpp"
#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "engine/upload/signature.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/system.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/file_stream.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/port.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/quorvanta_server.hpp"

using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t small_files = 1000;

fs::path fresh_dir() {
  std::string templ = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

class Store final : public port::LocalStore {
 public:
  explicit Store(const fs::path& dir) : root_(dir / "cache"), ledger_(dir / "korvel.db") {
    fs::create_directories(root_);
  }
  const fs::path& cache_root() const override { return root_; }
  const fs::path& ledger_path() const override { return ledger_; }
  Expected<void, IoError> relocate(const path::RelPath&, const path::RelPath&) const override { return {}; }
  void settled(const path::RelPath&, std::optional<fs::file_time_type>) const override {}

 private:
  fs::path root_;
  fs::path ledger_;
};

// Pseudo-random content that no compressor or delta shortens.
void write_noise(const fs::path& file, std::uint64_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 16);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    const auto n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::shared_ptr<const remote::Remote> connect(const std::string& url) {
  auto remote = remote::RemoteBuilder(url, "test-token", false).build();
  if (!remote) throw std::runtime_error("remote");
  return std::make_shared<const remote::Remote>(std::move(*remote));
}

// ---- child side ------------------------------------------------------------

// argv: --child MODE DIR URL. Prints the wall time of the measured part.
int child(const std::string& mode, const fs::path& dir, const std::string& url) {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
  runtime::Runtime rt;
  auto remote = connect(url);
  double wall = 0;
  if (mode == "delta" || mode == "full") {
    auto engine = Engine::spin_up(rt.handle(), remote, std::make_unique<Store>(dir / "local"));
    const path::RelPath big("big");
    Observation known;
    {
      std::ifstream in(dir / "known");
      in >> known.size >> known.time;
    }
    if (mode == "delta") {
      std::ifstream in(dir / "old.sig", std::ios::binary);
      std::vector<std::uint8_t> sig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      engine->state()->ledger.sign_set(big, sig);
    }
    engine->state()->ledger.observe(big, known);
    // The peak is measured from here: the setup above is not the replay's.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto start = Clock::now();
    auto out = runtime::block_on(rt.handle(), Engine::replay(engine, model::plan::Save{known, big, std::nullopt}, 0));
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out || !std::holds_alternative<play::outcome::Saved>(out->v)) return 2;
  } else if (mode == "plans") {
    auto engine = Engine::spin_up(rt.handle(), remote, std::make_unique<Store>(dir / "local"));
    const auto start = Clock::now();
    for (std::size_t i = 0; i < small_files; ++i) {
      path::RelPath p(fmt::format("small/f{}", i));
      engine->record(model::op::Create{p});
      engine->record(model::op::Write{p});
    }
    if (!runtime::block_on(rt.handle(), system::System(engine).flush())) return 2;
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (engine->pending() != 0) return 3;
  } else if (mode == "http") {
    const auto start = Clock::now();
    auto all = runtime::block_on(rt.handle(), [&]() -> runtime::Task<bool> {
      for (std::size_t i = 0; i < small_files; ++i) {
        const std::string name = fmt::format("small/f{}", i);
        auto body = file_stream(dir / "local" / "cache" / name);
        if (!body) co_return false;
        auto saved = co_await remote->save("/" + name, std::move(*body), std::chrono::system_clock::time_point{});
        if (!saved) co_return false;
      }
      co_return true;
    }());
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!all || !*all) return 2;
  } else {
    return 1;
  }
  // The peak resident size since the last reset, in KiB.
  long hwm = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  std::printf("%.6f %ld\n", wall, hwm);
  return 0;
}

// ---- parent side -----------------------------------------------------------

struct Run {
  double wall = 0;
  double rss_mib = 0;
};

Run spawn(const std::string& mode, const fs::path& dir, const std::string& url) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execl("/proc/self/exe", "bench_replay", "--child", mode.c_str(), dir.c_str(), url.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  const std::string out = korvel_core::read_all(pipefd[0]).value_or(std::string());
  ::close(pipefd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(mode + " child failed with " + std::to_string(WEXITSTATUS(status)));
  std::size_t used = 0;
  const double wall = std::stod(out, &used);
  return Run{wall, std::stod(out.substr(used)) / 1024.0};
}

std::uint64_t body_bytes(korvel_test::QuorvantaServer& server) {
  std::uint64_t total = 0;
  for (const auto& r : server.requests())
    if (r.method == "POST") total += r.body_size;
  return total;
}

void BM_DeltaSave(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  const fs::path dir = fresh_dir();
  fs::create_directories(dir / "srv");
  fs::create_directories(dir / "local" / "cache");
  korvel_test::QuorvantaServer server({.root = dir / "srv", .follow_folder = false});
  const fs::path old_file = dir / "old";
  write_noise(old_file, size);
  {
    auto sig = upload::signature_of_file(old_file);
    std::ofstream out(dir / "old.sig", std::ios::binary);
    out.write(reinterpret_cast<const char*>((*sig)->data()), static_cast<std::streamsize>((*sig)->size()));
  }
  // The local copy: one byte changed in the middle.
  fs::copy_file(old_file, dir / "local" / "cache" / "big");
  {
    std::fstream f(dir / "local" / "cache" / "big", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put('\x5a');
  }
  auto reset_server = [&] {
    fs::copy_file(old_file, dir / "srv" / "big", fs::copy_options::overwrite_existing);
    const auto t = std::chrono::system_clock::from_time_t(1'600'000'000);
    fs::last_write_time(dir / "srv" / "big", fs::file_time_type::clock::from_sys(t));
    std::ofstream(dir / "known") << size << " " << 1'600'000'000;
    fs::remove(dir / "local" / "korvel.db");
    server.clear_requests();
  };
  for (auto _ : state) {
    reset_server();
    Run delta = spawn("delta", dir, server.url());
    const double wire = static_cast<double>(body_bytes(server));
    reset_server();
    Run full = spawn("full", dir, server.url());
    state.SetIterationTime(delta.wall);
    state.counters["wire_ratio"] = wire / static_cast<double>(size);
    state.counters["time_ratio"] = delta.wall / full.wall;
    state.counters["delta_s"] = delta.wall;
    state.counters["full_s"] = full.wall;
    state.counters["delta_rss_MiB"] = delta.rss_mib;
    state.counters["full_rss_MiB"] = full.rss_mib;
  }
  server.stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_DeltaSave)->Arg(64)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SmallFiles(benchmark::State& state) {
  const fs::path dir = fresh_dir();
  fs::create_directories(dir / "srv");
  fs::create_directories(dir / "local" / "cache" / "small");
  korvel_test::QuorvantaServer server({.root = dir / "srv", .follow_folder = false});
  for (std::size_t i = 0; i < small_files; ++i)
    std::ofstream(dir / "local" / "cache" / "small" / fmt::format("f{}", i)) << "small file " << i << "\n";
  auto reset_server = [&] {
    fs::remove_all(dir / "srv" / "small");
    fs::create_directories(dir / "srv" / "small");
    fs::remove(dir / "local" / "korvel.db");
    server.clear_requests();
  };
  for (auto _ : state) {
    reset_server();
    Run plans = spawn("plans", dir, server.url());
    reset_server();
    Run http = spawn("http", dir, server.url());
    state.SetIterationTime(plans.wall);
    const double n = static_cast<double>(small_files);
    state.counters["plans_per_s"] = n / plans.wall;
    state.counters["uploads_per_s"] = n / http.wall;
    state.counters["ratio"] = http.wall / plans.wall;
  }
  server.stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_SmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    try {
      return child(argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
