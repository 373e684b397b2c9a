// How long a start takes when the data folder already knows many entries:
// from building the SFTP backend, through the adapter (ledger, journal,
// cache, listing state) and the FUSE mount, to the first `stat` of a file
// through the mount answered, over a real sshd on loopback. The data folder
// is prepared once per size with that many files remembered in the ledger
// (in folders of 1,000, as a walk of a large tree leaves them) and reused for
// every round; each round is a fresh start, as after a restart. sshfs mounting
// the same folder and answering the same `stat` is the peer, in alternating
// rounds.
//
// KORVEL_BENCH_STARTUP_ROUNDS: rounds per size (default 5).
// Needs root (sshd, the test user, FUSE mounts).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/measure.hpp"
#include "engine/ledger/sqlite.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_core/remote/sftp.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/test_user.hpp"

namespace {

using korvel_bench::median;

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;
using Clock = std::chrono::steady_clock;

int rounds() {
  const char* v = std::getenv("KORVEL_BENCH_STARTUP_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 5;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The served folder, in the server's starting folder, and the key folder
// both clients sign in with.
struct Served {
  korvel_test::TempDir home;
  korvel_test::Sshd server;
  fs::path folder = server.files() / "bench";

  Served() {
    const auto user = korvel_test::test_user();
    if (!user) throw std::runtime_error("no test user");
    server.prepare_client(home / ".ssh");
    fs::create_directories(folder / "d0000");
    std::ofstream(folder / "d0000" / "f0000.txt") << "hello\n";
    for (const auto& p : {folder, folder / "d0000", folder / "d0000" / "f0000.txt"})
      if (::chown(p.c_str(), user->uid, user->gid) != 0) throw std::runtime_error("chown");
  }

  std::shared_ptr<const remote::Remote> remote() const {
    return std::make_shared<const remote::Remote>(remote::Remote::Backend(remote::sftp::Sftp(
        remote::sftp::Address{"127.0.0.1", server.port(), korvel_test::login_name(), "bench"}, home / ".ssh", false)));
  }
};

// A data folder whose ledger remembers `known` files of the served tree, as
// the listings of an earlier run leave it; the first is the served file.
bool prepare(const fs::path& data, const Served& served, int known) {
  std::error_code ec;
  fs::remove_all(data, ec);
  {
    // The adapter makes the cache folder and the ledger's tables.
    runtime::Runtime rt;
    auto made = korvel_linux::adapter::Adapter::make(rt.handle(), served.remote(), data);
    if (!made) return false;
    (*made)->engine()->scheduler().status();
  }
  auto conn = sqlite::Connection::open(data / "korvel.db");
  if (!conn || !conn->batch("BEGIN")) return false;
  auto insert = conn->prepare("INSERT OR REPLACE INTO observations(path, size, time) VALUES (?1, ?2, ?3)");
  if (!insert) return false;
  for (int i = 0; i < known; ++i) {
    const std::string path = fmt::format("d{:04}/f{:04}.txt", i / 1000, i % 1000);
    std::array<sqlite::Value, 3> row{path, std::int64_t{6}, std::int64_t{1700000000}};
    if (!insert->bind_all(row) || !insert->run()) return false;
    insert->reset();
  }
  return static_cast<bool>(conn->batch("COMMIT"));
}

// One start of the mount on `data`: seconds until the stat is answered, or -1.
double start_korvel(const Served& served, const fs::path& data, const fs::path& mnt) {
  runtime::Runtime rt;
  const auto began = Clock::now();
  auto adapter = korvel_linux::adapter::Adapter::make(rt.handle(), served.remote(), data);
  if (!adapter) {
    fmt::print(stderr, "adapter: {}\n", adapter.error());
    return -1;
  }
  auto session = korvel_linux::session::Mount::start(korvel_linux::wire::MountFs(*adapter), mnt);
  if (!session) {
    fmt::print(stderr, "mount: {}\n", session.error());
    return -1;
  }
  struct ::stat st {};
  const bool answered = ::stat((mnt / "d0000" / "f0000.txt").c_str(), &st) == 0 && st.st_size == 6;
  const double took = seconds_since(began);
  if (!answered) fmt::print(stderr, "stat: {} size {}\n", std::strerror(errno), st.st_size);
  (void)(*session)->unmount();
  session->reset();
  auto status = (*adapter)->engine()->scheduler().status();
  adapter->reset();
  status.get();
  return answered ? took : -1;
}

// sshfs mounting the same folder, until the same stat is answered.
double start_sshfs(const Served& served, const fs::path& mnt) {
  const auto ssh = served.home / ".ssh";
  const auto began = Clock::now();
  const int mounted = korvel_test::run_program(
      {"/usr/bin/sshfs", "-F", "/dev/null", "-p", std::to_string(served.server.port()), "-o",
       "IdentityFile=" + (ssh / "id_ed25519").string(), "-o", "IdentitiesOnly=yes", "-o",
       "UserKnownHostsFile=" + (ssh / "known_hosts").string(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
       "BatchMode=yes", korvel_test::login_name() + "@127.0.0.1:bench", mnt.string()});
  if (mounted != 0) return -1;
  struct ::stat st {};
  const bool answered = ::stat((mnt / "d0000" / "f0000.txt").c_str(), &st) == 0 && st.st_size == 6;
  const double took = seconds_since(began);
  korvel_test::run_program({"/usr/bin/fusermount3", "-u", mnt.string()});
  return answered ? took : -1;
}

void BM_FirstStat(benchmark::State& state) {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
  const int known = static_cast<int>(state.range(0));
  Served served;
  korvel_test::TempDir dir;
  const fs::path data = dir / "data", mnt = dir / "mnt";
  fs::create_directories(mnt);
  if (!prepare(data, served, known)) return state.SkipWithError("preparing the data folder failed");
  std::vector<double> korvel, sshfs;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      const double k = start_korvel(served, data, mnt);
      const double s = start_sshfs(served, mnt);
      if (k < 0) return state.SkipWithError("the mount did not answer");
      if (s < 0) return state.SkipWithError("sshfs did not answer");
      korvel.push_back(k);
      sshfs.push_back(s);
    }
  }
  state.counters["known"] = known;
  state.counters["korvel_ms"] = median(korvel) * 1000;
  state.counters["sshfs_ms"] = median(sshfs) * 1000;
  state.counters["ratio_to_sshfs"] = median(korvel) / median(sshfs);
  log::set_filter(nullptr);
}
BENCHMARK(BM_FirstStat)->Arg(20000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
