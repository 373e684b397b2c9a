// The load run: 8 writers and 4 readers on one mount against the test
// server on loopback for a while, then the sync settles and every file of
// the writers' models is compared with the server's folder and the mount.
// The writers are the stress test's workers (korvel-linux's
// tests/support/stress_worker.hpp), each a process of its own with a model
// of what the mount acknowledged and a timeline of its changes; the readers
// read the writers' files whole meanwhile, and each read that no change
// overlapped must return the file's content of that moment.
//
// It prints the files touched, the operations, the files wrong at the end
// (content that differs between the model, the server and the mount, also
// after a restart over the same data folder), the conflicted copies, the
// reads that returned bytes the model does not allow, what the writers saw
// fail, the journal's leftovers, and the process's peak resident memory (the
// test server runs in this process too; its log of requests is dropped as
// the run goes).
//
// KORVEL_LOAD_SECONDS: how long the writers and readers work (default 600).
// KORVEL_LOAD_SEED: the first writer's seed (default 1; writer i runs it + i).
// KORVEL_LOAD_SECOND_CLIENT=1: a second client changes the server's folder
// directly meanwhile, and replaces shared files the mount replaces too.
// Needs root (FUSE mounts).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/engine/watch.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/system.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "support/client_of.hpp"
#include "support/folder_tree.hpp"
#include "support/quorvanta_server.hpp"
#include "support/second_client.hpp"
#include "support/sql_rows.hpp"
#include "support/stress_worker.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* writer_variable = "KORVEL_LOAD_WRITER";
constexpr const char* reader_variable = "KORVEL_LOAD_READER";

// A writer or a reader is this program started again with its setup in the
// environment; it does its work before main, with the standard library and
// system calls alone.
[[maybe_unused]] const bool child_ran = [] {
  for (const char* variable : {writer_variable, reader_variable}) {
    const char* setup = std::getenv(variable);
    if (!setup) continue;
    auto decoded = korvel_test::stress::Setup::decode(setup);
    if (!decoded) std::_Exit(2);
    std::_Exit(variable == writer_variable ? korvel_test::stress::run_worker(*decoded)
                                           : korvel_test::stress::run_reader(*decoded));
  }
  return false;
}();

constexpr int writers = 8;
constexpr int readers = 4;
const std::vector<std::string> shared_folders = {"", "a", "b", "a/c"};

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && std::atol(v) > 0 ? std::atol(v) : fallback;
}

// Peak resident memory of this process, from /proc/self/status.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      in >> kib;
      return kib / 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

// The children; none outlives the run.
class Children {
 public:
  ~Children() {
    for (auto pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool start(const char* variable, const korvel_test::stress::Setup& setup) {
    std::string entry = std::string(variable) + "=" + setup.encode();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(entry.data());
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execve(exe, argv, env.data());
      ::_exit(127);
    }
    pids_.push_back(pid);
    return true;
  }
  // Waits for all; how many did not end with status 0.
  int wait() {
    int bad = 0;
    for (auto pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      bad += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    pids_.clear();
    return bad;
  }

 private:
  std::vector<pid_t> pids_;
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Run {
  fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-load-{}", ::getpid());
  fs::path served = dir / "served";
  fs::path mnt = dir / "mnt";
  fs::path data = dir / "data";
  fs::path out = dir / "workers";
  std::unique_ptr<korvel_test::QuorvantaServer> server;
  std::shared_ptr<const korvel_core::remote::Remote> remote;
  korvel_core::async::runtime::Runtime rt{{.workers = 4, .blocking = 4}};
  std::shared_ptr<korvel_linux::adapter::Adapter> adapter;
  std::unique_ptr<korvel_linux::session::Mount> session;
  std::optional<korvel_core::engine::Watch> watch;

  Run() {
    for (const auto& p : {served, mnt, data, out}) fs::create_directories(p);
    server = std::make_unique<korvel_test::QuorvantaServer>(korvel_test::QuorvantaServer::Options{.root = served});
    remote = korvel_test::client_of(*server);
  }
  ~Run() {
    unmount();
    remote.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool mount() {
    auto made = korvel_linux::adapter::Adapter::make(rt.handle(), remote, data);
    if (!made) return false;
    adapter = *made;
    korvel_linux::wire::MountFs fs(adapter);
    auto started = korvel_linux::session::Mount::start(fs, mnt);
    if (!started) return false;
    session = std::move(*started);
    watch.emplace(fs.watch(session->notifier()));
    return true;
  }
  void unmount() {
    watch.reset();
    if (session) (void)session->unmount();
    session.reset();
    if (adapter) {
      auto status = adapter->engine()->scheduler().status();
      adapter.reset();
      while (!status.sender_gone()) std::this_thread::sleep_for(1ms);
    }
  }
  // Hands the journal to the server and waits for it to drain.
  bool settle() {
    auto ran = korvel_core::async::runtime::block_on(
        rt.handle(), korvel_linux::adapter::system::System(adapter).flush(std::chrono::minutes(15)));
    return static_cast<bool>(ran);
  }
  std::size_t journal_rows() const {
    return korvel_test::sql_rows(data / "korvel.db", "SELECT seq FROM journal").size();
  }
};

bool conflicted(const std::string& path) { return path.find(" (conflicted copy from ") != std::string::npos; }

// Files whose content is not the same in the model, the server and the
// mount, with a line on each (the first few are printed).
std::vector<std::string> wrong_files(const korvel_test::FolderTree& model, const korvel_test::FolderTree& served,
                                     const korvel_test::FolderTree& mounted, bool theirs) {
  std::set<std::string> paths;
  for (const auto* t : {&model, &served, &mounted}) {
    for (const auto& [p, c] : t->files) paths.insert(p);
    for (const auto& [p, e] : t->errors) paths.insert(p);
  }
  auto state = [](const korvel_test::FolderTree& t, const std::string& p) -> std::string {
    if (auto f = t.files.find(p); f != t.files.end()) return korvel_test::fingerprint(f->second);
    if (auto e = t.errors.find(p); e != t.errors.end()) return "unreadable (" + e->second + ")";
    return "none";
  };
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // The second client's files have a check of their own.
    if (theirs && korvel_test::SecondClient::owns(p)) continue;
    const auto m = state(model, p), s = state(served, p), t = state(mounted, p);
    if (m == s && s == t && !model.errors.contains(p)) continue;
    out.push_back(p + ": model " + m + ", server " + s + ", mount " + t);
  }
  return out;
}

std::size_t count_conflicted(const korvel_test::FolderTree& tree) {
  std::size_t n = 0;
  for (const auto& [p, c] : tree.files) n += conflicted(p);
  return n;
}

void print_some(const char* what, const std::vector<std::string>& lines, std::size_t most = 20) {
  if (lines.empty()) return;
  std::printf("%s (%zu):\n", what, lines.size());
  for (std::size_t i = 0; i < lines.size() && i < most; ++i) std::printf("  %s\n", lines[i].c_str());
  if (lines.size() > most) std::printf("  ... and %zu more\n", lines.size() - most);
}

void BM_LoadRun(benchmark::State& state) {
  korvel_core::log::set_filter(
      [](korvel_core::log::Level level, std::string_view) { return level <= korvel_core::log::Level::Warn; });
  const auto seconds = env_number("KORVEL_LOAD_SECONDS", 600);
  const auto seed = static_cast<std::uint32_t>(env_number("KORVEL_LOAD_SEED", 1));
  const bool theirs = env_number("KORVEL_LOAD_SECOND_CLIENT", 0) == 1;
  Run run;
  if (!run.mount()) return state.SkipWithError("mount failed");
  korvel_test::FolderTree model;
  for (const auto& folder : shared_folders) {
    if (folder.empty()) continue;
    fs::create_directory(run.mnt / folder);
    model.folders.insert(folder);
  }
  std::unique_ptr<korvel_test::SecondClient> second;
  if (theirs) {
    for (auto limit = Clock::now() + 1min; Clock::now() < limit;) {
      bool all = true;
      for (const auto& folder : shared_folders) all = all && fs::is_directory(run.served / folder);
      if (all) break;
      std::this_thread::sleep_for(20ms);
    }
    second = std::make_unique<korvel_test::SecondClient>(korvel_test::SecondClient::Options{
        .server = run.server.get(), .served = run.served, .mount = run.mnt, .folders = shared_folders,
        .seed = seed, .pace = 100ms});
  }

  double worked_s = 0, settle_s = 0;
  std::size_t operations = 0, reads = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    const auto start_ms = korvel_test::stress::monotonic_ms();
    const auto limit = std::chrono::milliseconds(seconds * 1000);
    Children children;
    for (int id = 0; id < writers; ++id)
      children.start(writer_variable, {.id = id,
                                       .seed = seed + static_cast<std::uint32_t>(id),
                                       .ops = std::numeric_limits<int>::max(),
                                       .limit = limit,
                                       .root = run.mnt,
                                       .out = run.out,
                                       .shared = shared_folders,
                                       .start_ms = start_ms,
                                       .timeline = true});
    for (int id = 0; id < readers; ++id)
      children.start(reader_variable, {.id = id,
                                       .seed = seed + 1000 + static_cast<std::uint32_t>(id),
                                       .limit = limit,
                                       .root = run.mnt,
                                       .out = run.out,
                                       .shared = shared_folders,
                                       .start_ms = start_ms});
    if (second) second->start();
    // The test server records every request with its body; dropped as it
    // goes, so that the peak memory is the mount's.
    std::atomic<bool> working{true};
    std::thread forget([&] {
      while (working) {
        run.server->clear_requests();
        std::this_thread::sleep_for(200ms);
      }
    });
    const int bad = children.wait();
    working = false;
    forget.join();
    if (second) second->stop();
    worked_s = std::chrono::duration<double>(Clock::now() - began).count();
    if (bad > 0) std::printf("%d writers or readers did not end well\n", bad);
    const auto settling = Clock::now();
    if (!run.settle()) std::printf("the sync did not settle within its limit\n");
    run.server->clear_requests();
    settle_s = std::chrono::duration<double>(Clock::now() - settling).count();
  }

  // The writers' models and what they saw.
  std::vector<std::string> faults;
  std::set<std::string> unsure;
  for (int id = 0; id < writers; ++id) {
    auto part = korvel_test::decode_tree([&] {
      std::ifstream in(korvel_test::stress::model_file(run.out, id), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    model.files.merge(part.files);
    model.folders.merge(part.folders);
    for (const auto& line : lines_of(korvel_test::stress::log_file(run.out, id))) {
      if (line.find("FAULT") != std::string::npos) faults.push_back(fmt::format("w{} {}", id, line));
      if (auto at = line.find("end after "); at != std::string::npos)
        operations += static_cast<std::size_t>(std::atol(line.c_str() + at + 10));
    }
    for (auto& p : lines_of(korvel_test::stress::unsure_file(run.out, id))) unsure.insert(std::move(p));
  }
  const auto touched = korvel_test::stress::touched_files(run.out, writers);
  const auto read_check = korvel_test::stress::check_reads(run.out, writers, readers);
  reads = read_check.reads;

  auto skip_uploads = [](std::string_view name) { return name.starts_with(".korvel-test-upload-"); };
  auto served = korvel_test::scan_tree(run.served, skip_uploads);
  auto mounted = korvel_test::scan_tree(run.mnt);
  const auto wrong = wrong_files(model, served, mounted, theirs);
  const auto conflicted_copies = count_conflicted(served);
  std::vector<std::string> theirs_wrong;
  if (second)
    for (auto& line : second->check(served)) theirs_wrong.push_back("server: " + line);
  if (second)
    for (auto& line : second->check(mounted)) theirs_wrong.push_back("mount: " + line);
  const auto rows = run.journal_rows();
  const double peak = peak_rss_mib();

  // Once more after a restart over the same data folder.
  run.unmount();
  std::vector<std::string> wrong_after;
  if (run.mount()) {
    run.settle();
    wrong_after = wrong_files(model, korvel_test::scan_tree(run.served, skip_uploads), korvel_test::scan_tree(run.mnt),
                              theirs);
  } else {
    wrong_after.push_back("the restart's mount failed");
  }
  std::size_t wrong_unsure = 0;
  for (const auto& line : wrong) {
    const auto path = line.substr(0, line.find(": model "));
    for (const auto& u : unsure)
      if (path == u || path.starts_with(u + "/")) {
        ++wrong_unsure;
        break;
      }
  }

  std::printf("\nload run: %d writers, %d readers, %ld s of work (%.0f s with start and stop), settled in %.1f s%s\n",
              writers, readers, seconds, worked_s, settle_s, theirs ? ", with a second client" : "");
  std::printf("files touched:            %zu\n", touched.size());
  std::printf("operations:               %zu writes/renames/removals/listings, %zu whole-file reads\n", operations,
              reads);
  std::printf("files at the end:         %zu in the model, %zu on the server\n", model.files.size(), served.files.size());
  std::printf("files wrong at the end:   %zu (of them %zu on paths a failed call left unknown)\n", wrong.size(),
              wrong_unsure);
  std::printf("files wrong after restart: %zu\n", wrong_after.size());
  std::printf("conflicted copies:        %zu\n", conflicted_copies);
  std::printf("reads checked:            %zu (no change overlapped them), wrong: %zu\n", read_check.checked,
              read_check.wrong.size());
  std::printf("writer faults:            %zu\n", faults.size());
  if (second)
    std::printf("second client:            %zu changes, %zu wrong, %zu faults on its mount side\n", second->changes(),
                theirs_wrong.size(), second->faults().size());
  std::printf("journal rows left:        %zu\n", rows);
  std::printf("peak RSS:                 %.0f MiB (the mount and the test server in one process)\n", peak);
  print_some("files wrong at the end", wrong);
  print_some("files wrong after restart", wrong_after);
  print_some("wrong reads", read_check.wrong);
  print_some("writer faults", faults, 60);
  print_some("second client", theirs_wrong);
  std::fflush(stdout);

  state.counters["files_touched"] = static_cast<double>(touched.size());
  state.counters["operations"] = static_cast<double>(operations + reads);
  state.counters["files_wrong"] = static_cast<double>(wrong.size());
  state.counters["files_wrong_after_restart"] = static_cast<double>(wrong_after.size());
  state.counters["conflicted_copies"] = static_cast<double>(conflicted_copies);
  state.counters["wrong_reads"] = static_cast<double>(read_check.wrong.size());
  state.counters["peak_rss_MiB"] = peak;
  korvel_core::log::set_filter(nullptr);
}

}  // namespace

BENCHMARK(BM_LoadRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
