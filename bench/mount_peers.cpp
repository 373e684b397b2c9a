// The mount beside the programs a user would pick instead, in one run, with
// the mount in a process of its own as the installed program runs it (the
// test server, sshd and the peers are other processes or threads of this
// one), so that its resident memory is the mount's alone:
// - `ls -l` of a folder of 10,000 files over SFTP, cold (a fresh mount and
//   an empty data folder) and warm, beside sshfs over the same sshd;
// - `ls -l` and `find` over a folder of 100,000 files and over a tree of 100
//   folders of 1,000 files, cold and warm, over the test server and over
//   SFTP, beside sshfs;
// - 1,000 files of 4 KiB copied in until the server holds them: over the
//   test server beside one curl process making the same uploads (the folder
//   made, then each file sent as the HTTP client sends it), and over SFTP
//   beside sshfs;
// - a large file written in 1 MiB writes through one descriptor until the
//   server holds it: over the test server beside one curl upload of the
//   same file, and over SFTP beside sshfs; and the processor time of the
//   mount's process per GiB, to the close and until the server holds the
//   file, beside sshfs's (and its ssh's) in the same round;
// - a warm re-read of a large file through the mount beside reading its
//   cache copy directly, and beside the same re-read on a trivial FUSE file
//   system that keeps the kernel's pages (the kernel's own floor).
// Sides take turns within each round, in an order that turns from round to
// round; each figure is the median of its rounds, with the ratio of the
// mount's time over the peer's (above 1: the mount is slower). After every
// step the mount's VmRSS and VmHWM are taken, and its VmRSS again after a
// short settle; beside them the peer's resident memory (sshfs with its ssh).
// A table of every figure is printed at the end.
//
// KORVEL_BENCH_PEERS_ROUNDS: rounds of the 10,000-file listing, the small
//   files, the large write and the re-read (default 5).
// KORVEL_BENCH_PEERS_BIG_FILES: files in the large folder and in the tree
//   (default 100000).
// KORVEL_BENCH_PEERS_BIG_ROUNDS: rounds of the large listings (default 1).
// KORVEL_BENCH_PEERS_SETTLE_MS: the settle before the idle memory (default
//   2000).
// KORVEL_BENCH_PEERS_SMALL_OVER: "http" or "sftp", the small files over that
//   server only (default: both).
// KORVEL_BENCH_MOUNT_MIB: size of the written and of the re-read file
//   (default 1024).
// KORVEL_BENCH_PEERS_ONLY: of the large listings, only the mount's steps
//   whose name holds this text (as "http: ls -l 100k one folder"), beside
//   the peer's same walk; the other benchmarks are chosen with
//   --benchmark_filter.
// Needs root (sshd, the test user, FUSE mounts) and sshfs, curl.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/keep_cache_fs.hpp"
#include "common/measure.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/engine/watch.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_core/remote/sftp.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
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
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace korvel_core;

constexpr const char* daemon_variable = "KORVEL_BENCH_PEERS_DAEMON";
constexpr const char* token = "test-token";

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && std::atol(v) > 0 ? std::atol(v) : fallback;
}
int rounds() { return static_cast<int>(env_number("KORVEL_BENCH_PEERS_ROUNDS", 5)); }
int big_rounds() { return static_cast<int>(env_number("KORVEL_BENCH_PEERS_BIG_ROUNDS", 1)); }
long big_files() { return env_number("KORVEL_BENCH_PEERS_BIG_FILES", 100000); }
std::chrono::milliseconds settle() { return std::chrono::milliseconds(env_number("KORVEL_BENCH_PEERS_SETTLE_MS", 2000)); }
// KORVEL_BENCH_PEERS_SMALL_OVER names the one server the small files go to
// ("http" or "sftp"); both when it is not set.
bool small_over(std::string_view over) {
  const char* only = std::getenv("KORVEL_BENCH_PEERS_SMALL_OVER");
  return !only || !*only || over == only;
}
// Whether a step of the large listings runs (KORVEL_BENCH_PEERS_ONLY).
bool wanted(const std::string& step) {
  const char* only = std::getenv("KORVEL_BENCH_PEERS_ONLY");
  return !only || step.find(only) != std::string::npos;
}
std::size_t large_size() { return static_cast<std::size_t>(env_number("KORVEL_BENCH_MOUNT_MIB", 1024)) << 20; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void quiet() {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
}

// ---------------------------------------------------------------------------
// Memory of processes.

struct Memory {
  double rss = 0;  // MiB
  double hwm = 0;  // MiB, the peak since the process started
};

Memory memory_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Memory m;
  std::string key;
  while (in >> key) {
    double kib = 0;
    if (key == "VmRSS:" && in >> kib) m.rss = kib / 1024;
    if (key == "VmHWM:" && in >> kib) m.hwm = kib / 1024;
    std::getline(in, key);
  }
  return m;
}

// The process and all its descendants, summed.
Memory memory_of_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      parent[static_cast<pid_t>(std::atoi(name.c_str()))] = ppid;
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  Memory sum;
  for (auto pid : tree) {
    const auto m = memory_of(pid);
    sum.rss += m.rss;
    sum.hwm += m.hwm;
  }
  return sum;
}

// The field of /proc/PID/stat numbered `field` (from 1), as a number.
unsigned long long stat_field(pid_t pid, int field) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name, fields count from the state (3).
  std::istringstream fields(line.substr(close + 1));
  std::string value;
  for (int i = 3; i <= field; ++i) fields >> value;
  return std::strtoull(value.c_str(), nullptr, 10);
}

// The processor time (user and system, of all its threads) the process has
// used so far, in seconds.
double cpu_of(pid_t pid) {
  return static_cast<double>(stat_field(pid, 14) + stat_field(pid, 15)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The newest ssh process connected to the port that started no earlier than
// `since` (a start time in clock ticks since boot, as /proc/PID/stat gives
// it), or -1. sshfs starts its ssh detached, so it is not among sshfs's
// descendants.
pid_t ssh_to_port(int port, unsigned long long since) {
  const auto port_flag = fmt::format("-oPort={}", port);
  pid_t newest = -1;
  unsigned long long newest_start = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != "ssh") continue;
    std::ifstream in(e.path() / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    const bool to_port = std::ranges::any_of(args, [&](const std::string& a) { return a == port_flag; });
    const auto pid = static_cast<pid_t>(std::atoi(name.c_str()));
    const auto started = stat_field(pid, 22);
    if (to_port && started >= since && (newest < 0 || started >= newest_start)) {
      newest = pid;
      newest_start = started;
    }
  }
  return newest;
}

// ---------------------------------------------------------------------------
// Files.

void write_small(const fs::path& p, std::string_view content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!whole) throw std::runtime_error("cannot write " + p.string());
}

// `count` small files in `folder`.
void fill_folder(const fs::path& folder, long count) {
  fs::create_directories(folder);
  for (long i = 0; i < count; ++i) write_small(folder / fmt::format("file-{:06}.txt", i), std::to_string(i));
}

// `count` small files over 100 folders.
void fill_tree(const fs::path& root, long count) {
  constexpr long folders = 100;
  for (long d = 0; d < folders; ++d) {
    const auto folder = root / fmt::format("d{:03}", d);
    fs::create_directories(folder);
    for (long i = d; i < count; i += folders) write_small(folder / fmt::format("file-{:06}.txt", i), std::to_string(i));
  }
}

void make_large(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> buf(1 << 17);
  for (std::size_t done = 0; done < size;) {
    for (auto& w : buf) w = rng();
    const auto n = std::min(size - done, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// A folder walk (`ls -l`, `find`) of a folder under a root: the command
// with the path last.
struct Walk {
  std::string name;
  std::vector<std::string> command;
  std::string folder;

  std::vector<std::string> argv(const fs::path& root) const {
    auto all = command;
    all.push_back((root / folder).string());
    return all;
  }
};

struct Walked {
  double seconds = -1;  // -1: the command failed
  std::size_t lines = 0;
};

// Runs the command with its output counted in lines.
Walked walked(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const auto began = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Walked w;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto n = korvel_core::read_some(out[0], buf);
    if (!n || *n == 0) break;
    w.lines += static_cast<std::size_t>(std::count(buf.data(), buf.data() + *n, '\n'));
  }
  ::close(out[0]);
  if (rc != 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) w.seconds = seconds_since(began);
  return w;
}

// Walks that printed another number of lines than the same walk of the
// served folder: a figure that may not have listed everything.
std::vector<std::string> short_walks;

// Seconds the walk took through the mount, or -1 when it failed; a walk
// whose output differs in length from `expected` lines is noted.
double timed(const Walk& walk, const fs::path& mnt, std::size_t expected, const std::string& who) {
  const auto w = walked(walk.argv(mnt));
  if (w.seconds >= 0 && w.lines != expected)
    short_walks.push_back(fmt::format("{}: {} {} printed {} lines, {} expected", who, walk.name, walk.folder, w.lines,
                                      expected));
  return w.seconds;
}

// ---------------------------------------------------------------------------
// The mount's process: this program started again with the setup in its
// environment, as the installed program mounts (the remote, the adapter, the
// FUSE mount, the change watch). It says "ready" on its output once mounted,
// and unmounts and ends when its input closes. Nothing hurries its uploads:
// the times are the ones a user gets, pauses before uploads included.

struct DaemonSetup {
  std::string url;      // the test server's address, or empty for SFTP
  int port = 0;         // sshd's port, for SFTP
  std::string ssh_dir;  // the key folder, for SFTP
  std::string mnt, data;

  std::string encode() const { return fmt::format("{}\n{}\n{}\n{}\n{}\n", url, port, ssh_dir, mnt, data); }
  static DaemonSetup decode(const std::string& text) {
    DaemonSetup s;
    std::istringstream in(text);
    std::string port;
    std::getline(in, s.url);
    std::getline(in, port);
    std::getline(in, s.ssh_dir);
    std::getline(in, s.mnt);
    std::getline(in, s.data);
    s.port = std::atoi(port.c_str());
    return s;
  }
};

bool say(std::string_view line) { return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()); }

int run_daemon(const DaemonSetup& setup) {
  quiet();
  std::shared_ptr<const remote::Remote> remote;
  if (!setup.url.empty()) {
    auto built = remote::RemoteBuilder(setup.url, token, false).build();
    if (!built) return 3;
    remote = std::make_shared<const remote::Remote>(std::move(*built));
  } else {
    remote = std::make_shared<const remote::Remote>(remote::Remote::Backend(
        remote::sftp::Sftp(remote::sftp::Address{"127.0.0.1", static_cast<std::uint16_t>(setup.port),
                                                 korvel_test::login_name(), "bench"},
                           fs::path(setup.ssh_dir), false)));
  }
  async::runtime::Runtime rt;
  auto made = korvel_linux::adapter::Adapter::make(rt.handle(), remote, setup.data);
  if (!made) return 4;
  auto adapter = std::move(*made);
  auto started = korvel_linux::session::Mount::start(korvel_linux::wire::MountFs(adapter), setup.mnt);
  if (!started) return 5;
  auto mount = std::move(*started);
  std::optional<engine::Watch> watch;
  watch.emplace(mount->fs().watch(mount->notifier()));
  say("ready\n");
  char buf[256];
  for (;;) {
    const auto n = korvel_core::read_some(0, buf);
    if (!n || *n == 0) break;
  }
  watch.reset();
  (void)mount->unmount();
  mount.reset();
  auto status = adapter->engine()->scheduler().status();
  adapter.reset();
  while (!status.sender_gone()) std::this_thread::sleep_for(1ms);
  return 0;
}

// The parent's handle on the mount's process; the process unmounts and ends
// (or is killed) when the handle goes.
class Daemon {
 public:
  explicit Daemon(const DaemonSetup& setup) : mnt_(setup.mnt) {
    std::string entry = std::string(daemon_variable) + "=" + setup.encode();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with(daemon_variable)) env.push_back(*e);
    env.push_back(entry.data());
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only what is safe between fork and exec: this process has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(exe, argv, env.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) return;
    ready_ = expect("ready", 60s);
  }
  ~Daemon() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      int status = 0;
      bool ended = false;
      for (auto limit = Clock::now() + 60s; Clock::now() < limit;) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          ended = true;
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      if (!ended) {
        std::fprintf(stderr, "the mount's process did not end: killed\n");
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        korvel_linux::session::fusermount("-uz", mnt_);
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the mount's process ended with status %d, signal %d\n",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ready() const { return ready_; }
  Memory memory() const { return memory_of(pid_); }
  // Processor seconds the mount's process has used so far.
  double cpu() const { return cpu_of(pid_); }

 private:
  // Waits for the line from the process.
  bool expect(std::string_view line, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::string got;
    while (Clock::now() < until) {
      pollfd p{from_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      char c = 0;
      if (::read(from_, &c, 1) != 1) return false;
      if (c != '\n') {
        got += c;
        continue;
      }
      return got == line;
    }
    return false;
  }

  fs::path mnt_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool ready_ = false;
};

// ---------------------------------------------------------------------------
// The servers and the peers.

// One served folder for both servers: the test server serves it over HTTP,
// a real sshd to the test user over SFTP (as the login folder's "bench").
struct World {
  fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-peers-{}", ::getpid());
  // In memory where there is a memory file system: creating and removing a
  // hundred thousand files on a disk that discards freed blocks takes
  // minutes, and the servers' disk is not what is measured.
  fs::path served_dir = fs::path(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                        fmt::format("korvel-bench-peers-{}", ::getpid());
  fs::path served = served_dir / "served";
  fs::path mnt = dir / "mnt";
  fs::path data = dir / "data";
  korvel_test::TempDir home;
  std::unique_ptr<korvel_test::QuorvantaServer> server;
  std::unique_ptr<korvel_test::Sshd> sshd;

  // `fill` writes the served folder before the servers start, so that the
  // test server does not take its files for another client's edits.
  explicit World(const std::function<void(const fs::path&)>& fill) {
    fs::create_directories(served);
    fs::create_directories(mnt);
    fill(served);
    // Writable by the test user over SFTP and by the test server's checks
    // of the mode bits alike.
    if (!korvel_test::test_user()) throw std::runtime_error("no test user");
    fs::permissions(served, fs::perms::all);
    server = std::make_unique<korvel_test::QuorvantaServer>(
        korvel_test::QuorvantaServer::Options{.root = served, .token = token});
    sshd = std::make_unique<korvel_test::Sshd>();
    sshd->prepare_client(ssh_dir());
    fs::create_symlink(served, sshd->files() / "bench");
  }
  ~World() {
    sshd.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(served_dir, ec);
  }
  fs::path ssh_dir() const { return home / ".ssh"; }

  // The mount over an empty data folder (nothing known, nothing cached).
  std::unique_ptr<Daemon> korvel(bool over_sftp) {
    std::error_code ec;
    fs::remove_all(data, ec);
    server->clear_requests();
    auto d = std::make_unique<Daemon>(DaemonSetup{.url = over_sftp ? "" : server->url(),
                                                  .port = sshd->port(),
                                                  .ssh_dir = ssh_dir().string(),
                                                  .mnt = mnt.string(),
                                                  .data = data.string()});
    return d->ready() ? std::move(d) : nullptr;
  }

  // Waits until the server's file has `size` bytes; false after ten minutes.
  bool served_size(const fs::path& p, std::size_t size) {
    for (auto limit = Clock::now() + 10min; Clock::now() < limit;) {
      std::error_code ec;
      if (fs::file_size(p, ec) == size && !ec) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// sshfs over the world's sshd with the same key, as the same user, in the
// foreground of a child process; unmounted when it goes.
class Sshfs {
 public:
  explicit Sshfs(const World& world) : mnt_(world.mnt) {
    const auto ssh = world.ssh_dir();
    std::vector<std::string> argv = {"sshfs", "-f", "-F", "/dev/null", "-p", std::to_string(world.sshd->port()),
                                     "-o", "IdentityFile=" + (ssh / "id_ed25519").string(), "-o",
                                     "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + (ssh / "known_hosts").string(),
                                     "-o", "GlobalKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                                     korvel_test::login_name() + "@127.0.0.1:bench/", mnt_.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Ready once the mount is listed and an ssh started since sshfs itself
    // runs (not one still ending from an earlier round), so that every round
    // counts that ssh's memory and processor time.
    const auto started = stat_field(pid_, 22);
    for (auto limit = Clock::now() + 30s; Clock::now() < limit;) {
      if (ssh_ < 0) ssh_ = ssh_to_port(world.sshd->port(), started);
      if (ssh_ > 0 && korvel_linux::session::listed_in_mount_table(mnt_)) {
        ready_ = true;
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Sshfs() {
    if (pid_ <= 0) return;
    korvel_linux::session::fusermount("-u", mnt_);
    for (auto limit = Clock::now() + 30s; Clock::now() < limit;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(5ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    korvel_linux::session::fusermount("-uz", mnt_);
  }
  Sshfs(const Sshfs&) = delete;
  Sshfs& operator=(const Sshfs&) = delete;

  bool ready() const { return ready_; }
  // sshfs's tree and the ssh it started.
  Memory memory() const {
    auto sum = memory_of_tree(pid_);
    const auto ssh = memory_of(ssh_);
    sum.rss += ssh.rss;
    sum.hwm += ssh.hwm;
    return sum;
  }
  // Processor seconds used so far by sshfs alone, and with the ssh it runs
  // (which does the encryption the mount does in its own process).
  double cpu() const { return cpu_of(pid_); }
  double cpu_with_ssh() const { return cpu_of(pid_) + cpu_of(ssh_); }

 private:
  fs::path mnt_;
  pid_t pid_ = -1;
  pid_t ssh_ = -1;
  bool ready_ = false;
};

// ---------------------------------------------------------------------------
// The figures, printed as tables at the end.

struct Figure {
  std::string name;
  std::string peer;
  std::vector<double> mount_s, peer_s, ratio;
};

// Memory at one step, the worst of its rounds.
struct Step {
  Memory after;         // the mount's right after the step
  double idle = 0;      // the mount's VmRSS after the settle
  double peer = -1;     // the peer's VmRSS after the step (-1: no peer process)
  double peer_idle = -1;
};

std::vector<Figure> figures;
std::vector<std::pair<std::string, Step>> steps;

Figure& figure(const std::string& name, const std::string& peer) {
  for (auto& f : figures)
    if (f.name == name) return f;
  return figures.emplace_back(Figure{name, peer, {}, {}, {}});
}

void add(const std::string& name, const std::string& peer, double mount_s, double peer_s) {
  auto& f = figure(name, peer);
  f.mount_s.push_back(mount_s);
  f.peer_s.push_back(peer_s);
  f.ratio.push_back(mount_s / peer_s);
}

void note_step(const std::string& name, const Step& s) {
  for (auto& [n, worst] : steps) {
    if (n != name) continue;
    worst.after.rss = std::max(worst.after.rss, s.after.rss);
    worst.after.hwm = std::max(worst.after.hwm, s.after.hwm);
    worst.idle = std::max(worst.idle, s.idle);
    worst.peer = std::max(worst.peer, s.peer);
    worst.peer_idle = std::max(worst.peer_idle, s.peer_idle);
    return;
  }
  steps.emplace_back(name, s);
}

// The memory after a step of the mount, and after the settle.
void mount_memory(const std::string& step, const Daemon& d) {
  Step s;
  s.after = d.memory();
  std::this_thread::sleep_for(settle());
  s.idle = d.memory().rss;
  note_step(step, s);
}

// The memory after a step of the peer, and after the settle.
void peer_memory(const std::string& step, const Sshfs& peer) {
  Step s;
  s.peer = peer.memory().rss;
  std::this_thread::sleep_for(settle());
  s.peer_idle = peer.memory().rss;
  note_step(step, s);
}

// The benchmark's counters: the figures from `first` on.
void counters(benchmark::State& state, std::size_t first) {
  for (auto i = first; i < figures.size(); ++i) {
    const auto& f = figures[i];
    std::string key;
    for (char c : f.name) {
      if (std::isalnum(static_cast<unsigned char>(c))) key += c;
      else if (!key.empty() && key.back() != '_') key += '_';
    }
    state.counters[key + "_s"] = median(f.mount_s);
    state.counters[key + "_peer_s"] = median(f.peer_s);
    state.counters[key + "_ratio"] = median(f.ratio);
  }
}

void print_tables(double load_before) {
  if (figures.empty()) return;
  std::printf("\nload average (1 min): %.1f before, %.1f after, on %u cores\n", load_before, load(),
              std::thread::hardware_concurrency());
  std::printf("\n%-52s %10s %-22s %10s %7s  %s\n", "figure (median of rounds)", "korvel s", "peer", "peer s", "ratio",
              "ratios by round");
  for (const auto& f : figures) {
    std::string each;
    for (double r : f.ratio) each += fmt::format("{}{:.2f}", each.empty() ? "" : " ", r);
    std::printf("%-52s %10.3f %-22s %10.3f %7.2f  [%s]\n", f.name.c_str(), median(f.mount_s), f.peer.c_str(),
                median(f.peer_s), median(f.ratio), each.c_str());
  }
  for (const auto& line : short_walks) std::printf("incomplete: %s\n", line.c_str());
  std::printf("\n%-52s %10s %10s %10s %12s %12s\n", "memory after step (MiB, worst of rounds)", "VmRSS", "VmHWM",
              "idle RSS", "sshfs+ssh", "sshfs idle");
  for (const auto& [name, s] : steps) {
    const auto peer = [](double v) { return v < 0 ? std::string("-") : fmt::format("{:.1f}", v); };
    if (s.after.rss > 0)
      std::printf("%-52s %10.1f %10.1f %10.1f %12s %12s\n", name.c_str(), s.after.rss, s.after.hwm, s.idle,
                  peer(s.peer).c_str(), peer(s.peer_idle).c_str());
    else
      std::printf("%-52s %10s %10s %10s %12s %12s\n", name.c_str(), "-", "-", "-", peer(s.peer).c_str(),
                  peer(s.peer_idle).c_str());
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The benchmarks.

// `ls -l` of 10,000 files over SFTP, cold then warm on each fresh mount.
void BM_ListSftp(benchmark::State& state) {
  quiet();
  const auto first = figures.size();
  World world([](const fs::path& served) { fill_folder(served / "ten", 10000); });
  const Walk ls{"ls -l", {"ls", "-l"}, "ten"};
  const auto expected = walked(ls.argv(world.served)).lines;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      double mount_s[2] = {-1, -1}, peer_s[2] = {-1, -1};
      for (int k = 0; k < 2; ++k) {
        if ((round + k) % 2 == 0) {
          auto d = world.korvel(true);
          if (!d) return state.SkipWithError("mount failed");
          mount_s[0] = timed(ls, world.mnt, expected, "sftp, cold");
          mount_memory("sftp: ls -l 10,000, cold", *d);
          mount_s[1] = timed(ls, world.mnt, expected, "sftp, warm");
          mount_memory("sftp: ls -l 10,000, warm", *d);
        } else {
          Sshfs peer(world);
          if (!peer.ready()) return state.SkipWithError("sshfs failed");
          peer_s[0] = timed(ls, world.mnt, expected, "sshfs, cold");
          peer_memory("sftp: ls -l 10,000, cold", peer);
          peer_s[1] = timed(ls, world.mnt, expected, "sshfs, warm");
          peer_memory("sftp: ls -l 10,000, warm", peer);
        }
      }
      for (double s : {mount_s[0], mount_s[1], peer_s[0], peer_s[1]})
        if (s < 0) return state.SkipWithError("ls failed");
      add("sftp: ls -l 10,000 cold", "sshfs", mount_s[0], peer_s[0]);
      add("sftp: ls -l 10,000 warm", "sshfs", mount_s[1], peer_s[1]);
    }
  }
  counters(state, first);
  log::set_filter(nullptr);
}

// `ls -l` and `find` over a large folder and a large tree: each side mounts
// afresh for `ls -l` (cold, warm) and again for `find` (cold, warm).
void BM_ListLarge(benchmark::State& state) {
  quiet();
  const auto first = figures.size();
  const long files = big_files();
  const std::string count = fmt::format("{}k", files / 1000);
  const std::vector<std::pair<std::string, std::vector<Walk>>> shapes = {
      {"one folder", {{"ls -l", {"ls", "-l"}, "flat"}, {"find", {"find"}, "flat"}}},
      {"tree", {{"ls -lR", {"ls", "-lR"}, "tree"}, {"find", {"find"}, "tree"}}},
  };
  // Whether any step walks the shape's folder.
  const auto walked_shape = [&](std::size_t i) {
    for (const auto& walk : shapes[i].second)
      for (const char* over : {"http", "sftp"})
        for (const char* when : {"cold", "warm"})
          if (wanted(fmt::format("{}: {} {} {}, {}", over, walk.name, count, shapes[i].first, when))) return true;
    return false;
  };
  World world([&](const fs::path& served) {
    if (walked_shape(0)) fill_folder(served / "flat", files);
    if (walked_shape(1)) fill_tree(served / "tree", files);
  });
  world.server->clear_requests();
  const char* sides[] = {"http", "sftp", "sshfs"};
  for (auto _ : state) {
    for (int round = 0; round < big_rounds(); ++round) {
      for (const auto& [shape, walks] : shapes) {
        for (const auto& walk : walks) {
          if (walk.folder == "flat" ? !walked_shape(0) : !walked_shape(1)) continue;
          const auto expected = walked(walk.argv(world.served)).lines;
          // Seconds by side (korvel over HTTP, over SFTP, sshfs), cold and warm.
          double s[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
          const auto step_of = [&](int side, const char* when) {
            return fmt::format("{}: {} {} {}, {}", side == 0 ? "http" : "sftp", walk.name, count, shape, when);
          };
          const auto runs = [&](int side) { return wanted(step_of(side, "cold")) || wanted(step_of(side, "warm")); };
          // The peer walks whenever one of the mount's sides does.
          const bool side_runs[3] = {runs(0), runs(1), runs(0) || runs(1)};
          for (int k = 0; k < 3; ++k) {
            const int side = (round + k) % 3;
            if (!side_runs[side]) continue;
            const auto step = [&](const char* when) { return step_of(side, when); };
            if (side < 2) {
              auto d = world.korvel(side == 1);
              if (!d) return state.SkipWithError("mount failed");
              s[side][0] = timed(walk, world.mnt, expected, step("cold"));
              world.server->clear_requests();
              mount_memory(step("cold"), *d);
              s[side][1] = timed(walk, world.mnt, expected, step("warm"));
              world.server->clear_requests();
              mount_memory(step("warm"), *d);
            } else {
              Sshfs peer(world);
              if (!peer.ready()) return state.SkipWithError("sshfs failed");
              s[2][0] = timed(walk, world.mnt, expected, "sshfs, cold");
              peer_memory(step("cold"), peer);
              s[2][1] = timed(walk, world.mnt, expected, "sshfs, warm");
              peer_memory(step("warm"), peer);
            }
          }
          for (int side = 0; side < 3; ++side)
            if (side_runs[side] && (s[side][0] < 0 || s[side][1] < 0))
              return state.SkipWithError((walk.name + " failed").c_str());
          for (int side = 0; side < 2; ++side)
            for (int when = 0; when < 2 && side_runs[side]; ++when)
              add(fmt::format("{}: {} {} {} {}", sides[side], walk.name, count, shape, when ? "warm" : "cold"),
                  "sshfs over sftp", s[side][when], s[2][when]);
        }
      }
    }
  }
  counters(state, first);
  log::set_filter(nullptr);
}

// 1,000 files of 4 KiB into a fresh folder until the server holds them.
void BM_SmallFiles(benchmark::State& state) {
  quiet();
  const auto first = figures.size();
  World world([](const fs::path&) {});
  const std::string four(4096, 's');
  const auto source = world.dir / "four.bin";
  write_small(source, four);
  constexpr int files = 1000;
  const auto name = [](int i) { return fmt::format("f{:04}", i); };
  // Writes the files through a mount; true when every one was written.
  const auto write_all = [&](const fs::path& folder) {
    std::error_code ec;
    if (!fs::create_directory(folder, ec)) return false;
    for (int i = 0; i < files; ++i) {
      std::ofstream out(folder / name(i), std::ios::binary);
      out.write(four.data(), static_cast<std::streamsize>(four.size()));
      out.close();
      if (!out) return false;
    }
    return true;
  };
  const auto all_served = [&](const std::string& folder) {
    for (int i = 0; i < files; ++i)
      if (!world.served_size(world.served / folder / name(i), four.size())) return false;
    return true;
  };
  // One curl process: the folder made, then each file sent as the HTTP
  // client sends it.
  const auto curl = [&](const std::string& folder) {
    const auto config = world.dir / "curl.conf";
    {
      std::ofstream out(config);
      const auto request = [&](const std::string& url) {
        out << "url = \"" << world.server->url() << url << "\"\n"
            << "request = POST\nfail\noutput = /dev/null\n"
            << "header = \"Authorization: Bearer " << token << "\"\n"
            << "header = \"X-Requested-With: SDKHttpRequest\"\n";
      };
      request("/api/files/mkdir?path=/" + folder);
      for (int i = 0; i < files; ++i) {
        out << "next\n";
        request("/api/files/cat?path=/" + folder + "/" + name(i));
        out << "data-binary = \"@" << source.string() << "\"\n";
      }
    }
    const auto began = Clock::now();
    if (!run_quiet({"curl", "-s", "-S", "-K", config.string()})) return -1.0;
    return all_served(folder) ? seconds_since(began) : -1.0;
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      for (const bool over_sftp : {false, true}) {
        const char* over = over_sftp ? "sftp" : "http";
        if (!small_over(over)) continue;
        double mount_s = -1, peer_s = -1;
        for (int k = 0; k < 2; ++k) {
          if ((round + k) % 2 == 0) {
            const auto folder = fmt::format("korvel-{}-{}", over, round);
            auto d = world.korvel(over_sftp);
            if (!d) return state.SkipWithError("mount failed");
            const auto began = Clock::now();
            if (write_all(world.mnt / folder) && all_served(folder)) mount_s = seconds_since(began);
            world.server->clear_requests();
            mount_memory(fmt::format("{}: 1,000 x 4 KiB in", over), *d);
          } else if (!over_sftp) {
            peer_s = curl(fmt::format("curl-{}", round));
            world.server->clear_requests();
          } else {
            const auto folder = fmt::format("sshfs-{}", round);
            Sshfs peer(world);
            if (!peer.ready()) return state.SkipWithError("sshfs failed");
            const auto began = Clock::now();
            if (write_all(world.mnt / folder) && all_served(folder)) peer_s = seconds_since(began);
            peer_memory(fmt::format("{}: 1,000 x 4 KiB in", over), peer);
          }
        }
        if (mount_s < 0 || peer_s < 0) return state.SkipWithError("writing failed");
        add(fmt::format("{}: 1,000 x 4 KiB in", over), over_sftp ? "sshfs" : "one curl process", mount_s, peer_s);
      }
    }
  }
  counters(state, first);
  log::set_filter(nullptr);
}

// A large file written as `dd bs=1M` writes it, one descriptor from the
// first write to the close, until the server holds all of it. A file still
// being written must go up once, after its writes, not again and again
// while they go on; the mount's uploads of it over the test server are
// counted (the most of any round). Beside the times, the processor time the
// mount's process spends per GiB against sshfs's.
void BM_LargeWrite(benchmark::State& state) {
  quiet();
  const auto first = figures.size();
  const std::size_t size = large_size();
  World world([](const fs::path&) {});
  const auto source = world.dir / "large.bin";
  make_large(source, size);
  std::vector<char> block(1 << 20);
  {
    std::ifstream in(source, std::ios::binary);
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const auto write_all = [&](const fs::path& p) {
    korvel_core::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd) return false;
    for (std::size_t done = 0; done < size; done += block.size()) {
      // Each block differs from the one before: no run of one repeated block.
      block[(done >> 20) % block.size()] ^= 1;
      const auto n = std::min(block.size(), size - done);
      if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) return false;
    }
    return ::close(fd.release()) == 0;
  };
  const auto uploads_of = [&](const std::string& name) {
    int n = 0;
    for (const auto& r : world.server->requests())
      if (r.method == "POST" && r.path == "/api/files/cat" && r.param("path") == "/" + name) ++n;
    return n;
  };
  const auto curl = [&](const std::string& name) {
    const auto began = Clock::now();
    // Sent from the file as it is read, not loaded whole first.
    if (!run_quiet({"curl", "-s", "-S", "-f", "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-H",
                    fmt::format("Authorization: Bearer {}", token), "-H", "X-Requested-With: SDKHttpRequest",
                    "-T", source.string(),
                    fmt::format("{}/api/files/cat?path=/{}", world.server->url(), name)}))
      return -1.0;
    return world.served_size(world.served / name, size) ? seconds_since(began) : -1.0;
  };
  const auto mib = size >> 20;
  const double gib = static_cast<double>(size) / (1 << 30);
  int most_uploads = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      // Processor seconds per GiB of the mount's process over each server
      // and of sshfs in this round: from the first write to the close (as
      // long as a `dd` runs), and until the server holds the file (sshfs
      // also with its ssh, which encrypts what the mount encrypts itself).
      double mount_writing[2] = {-1, -1}, mount_cpu[2] = {-1, -1};
      double sshfs_writing = -1, sshfs_cpu = -1, sshfs_ssh_cpu = -1;
      for (const bool over_sftp : {false, true}) {
        const char* over = over_sftp ? "sftp" : "http";
        const auto step = fmt::format("{}: {} MiB written in 1 MiB writes", over, mib);
        double mount_s = -1, peer_s = -1;
        for (int k = 0; k < 2; ++k) {
          const bool ours = (round + k) % 2 == 0;
          const auto name = fmt::format("{}-{}-{}.bin", ours ? "korvel" : "peer", over, round);
          if (ours) {
            auto d = world.korvel(over_sftp);
            if (!d) return state.SkipWithError("mount failed");
            const auto began = Clock::now();
            const double cpu_before = d->cpu();
            const bool written = write_all(world.mnt / name);
            const double cpu_written = d->cpu();
            if (written && world.served_size(world.served / name, size)) {
              mount_s = seconds_since(began);
              mount_writing[over_sftp] = (cpu_written - cpu_before) / gib;
              mount_cpu[over_sftp] = (d->cpu() - cpu_before) / gib;
            }
            if (!over_sftp) most_uploads = std::max(most_uploads, uploads_of(name));
            world.server->clear_requests();
            mount_memory(step, *d);
          } else if (!over_sftp) {
            peer_s = curl(name);
            world.server->clear_requests();
          } else {
            Sshfs peer(world);
            if (!peer.ready()) return state.SkipWithError("sshfs failed");
            const auto began = Clock::now();
            const double cpu_before = peer.cpu(), cpu_with_ssh_before = peer.cpu_with_ssh();
            const bool written = write_all(world.mnt / name);
            const double cpu_written = peer.cpu();
            if (written && world.served_size(world.served / name, size)) {
              peer_s = seconds_since(began);
              sshfs_writing = (cpu_written - cpu_before) / gib;
              sshfs_cpu = (peer.cpu() - cpu_before) / gib;
              sshfs_ssh_cpu = (peer.cpu_with_ssh() - cpu_with_ssh_before) / gib;
            }
            peer_memory(step, peer);
          }
          std::error_code ec;
          fs::remove(world.served / name, ec);
        }
        if (mount_s < 0 || peer_s < 0) return state.SkipWithError("writing failed");
        add(step, over_sftp ? "sshfs" : "one curl upload", mount_s, peer_s);
      }
      for (const bool over_sftp : {false, true}) {
        const char* over = over_sftp ? "sftp" : "http";
        add(fmt::format("{}: CPU s/GiB, writes to close", over), "sshfs", mount_writing[over_sftp], sshfs_writing);
        add(fmt::format("{}: CPU s/GiB, until on the server", over), "sshfs", mount_cpu[over_sftp], sshfs_cpu);
        add(fmt::format("{}: CPU s/GiB, until on the server, ssh", over), "sshfs with its ssh", mount_cpu[over_sftp],
            sshfs_ssh_cpu);
      }
    }
  }
  counters(state, first);
  state.counters["http_uploads_of_the_file"] = most_uploads;
  log::set_filter(nullptr);
}

// A warm re-read of a large file through the mount over the test server,
// beside reading its cache copy directly with the same reads, and beside
// the same re-read on the smallest FUSE file system that keeps the kernel's
// pages, serving the same copy: what any FUSE mount's warm re-read costs on
// this kernel, so that the mount's figure shows how much of the gap to the
// copy is its own.
void BM_Reread(benchmark::State& state) {
  quiet();
  const auto first = figures.size();
  const std::size_t size = large_size();
  World world([&](const fs::path& served) { make_large(served / "big.bin", size); });
  auto d = world.korvel(false);
  if (!d) return state.SkipWithError("mount failed");
  const auto through = world.mnt / "big.bin";
  const auto copy = world.data / "cache" / "big.bin";
  if (read_through(through) != size) return state.SkipWithError("the first read failed");
  // The reads can finish with the download, a moment before its file takes
  // the cache copy's place.
  for (auto limit = Clock::now() + 1min; Clock::now() < limit;) {
    std::error_code ec;
    if (fs::file_size(copy, ec) == size && !ec) break;
    std::this_thread::sleep_for(10ms);
  }
  mount_memory("http: first read of the large file", *d);
  const auto floor_mnt = world.dir / "floor";
  fs::create_directories(floor_mnt);
  korvel_bench::KeepCacheFs floor(copy, floor_mnt, "big.bin");
  if (!floor.ok()) return state.SkipWithError("the keep-cache file system did not mount");
  const auto floor_file = floor_mnt / "big.bin";
  if (read_through(floor_file) != size) return state.SkipWithError("the first read of the keep-cache file failed");
  const auto mib = size >> 20;
  const auto name = fmt::format("http: warm re-read of {} MiB", mib);
  const fs::path sides[] = {through, copy, floor_file};
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      double s[3] = {-1, -1, -1};  // the mount, the copy, the keep-cache file system
      for (int k = 0; k < 3; ++k) {
        const int side = (round + k) % 3;
        const auto began = Clock::now();
        if (read_through(sides[side]) == size) s[side] = seconds_since(began);
      }
      if (s[0] < 0 || s[1] < 0 || s[2] < 0) return state.SkipWithError("a read failed");
      add(name, "reading the cache copy", s[0], s[1]);
      add(fmt::format("keep-cache FUSE: warm re-read of {} MiB", mib), "reading the cache copy", s[2], s[1]);
      add(fmt::format("http: warm re-read of {} MiB, beside FUSE", mib), "keep-cache FUSE", s[0], s[2]);
    }
  }
  mount_memory(name, *d);
  counters(state, first);
  log::set_filter(nullptr);
}

}  // namespace

BENCHMARK(BM_ListSftp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ListLarge)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SmallFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LargeWrite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Reread)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  // As the installed program does; and a mount's process that died then
  // fails its figure instead of ending this run (with its servers and
  // mounts left behind) on a write to it.
  ::signal(SIGPIPE, SIG_IGN);
  // The mount's own process.
  if (const char* setup = std::getenv(daemon_variable)) return run_daemon(DaemonSetup::decode(setup));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const double load_before = load();
  benchmark::RunSpecifiedBenchmarks();
  print_tables(load_before);
  benchmark::Shutdown();
  return 0;
}
