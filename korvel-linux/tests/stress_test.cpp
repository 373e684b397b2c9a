// The real mount under concurrent load: worker processes create, write (also
// through shared mappings), append, overwrite, rename and remove files and
// folders in one tree at once, each from a fixed seed and with a model of
// what the mount acknowledged (support/stress_worker.hpp), while a second
// client changes the server's folder directly and replaces shared files that
// the mount's side replaces too (support/second_client.hpp). Once they are
// done and the sync has settled, the server's folder, the mount and the
// ledger's journal must all agree with the merged models, with conflicted
// copies only where the two sides' changes met; and again after a restart
// over the same data folder.
//
// The kill loop runs the mount in a process of its own, kills it with
// SIGKILL at seeded moments while the workers write, and starts it again
// over the same data folder each time; once settled, the server must hold
// every change the mount acknowledged before a kill.
//
// A failure prints the seed, each differing path with its expected and found
// size and hash, and the owning worker's last operations on that name.
// KORVEL_STRESS_SEED=<n> runs other seeds (worker i gets n + i).

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/state/state.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/system.hpp"
#include "korvel_linux/session/mount_table.hpp"
#include "korvel_linux/session/session.hpp"
#include "korvel_linux/session/stale.hpp"
#include "support/eventually.hpp"
#include "support/folder_tree.hpp"
#include "support/mount_fixture.hpp"
#include "support/second_client.hpp"
#include "support/sql_rows.hpp"
#include "support/stress_worker.hpp"

extern char** environ;

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* worker_variable = "KORVEL_STRESS_WORKER";

// A worker is this program started again with its setup in the environment,
// and it does its work before main. A fresh program, rather than a bare fork
// of this one: the test's threads (mount, engine, server) may hold locks at
// the fork that a forked child would then wait on forever.
[[maybe_unused]] const bool worker_ran = [] {
  const char* setup = std::getenv(worker_variable);
  if (!setup) return false;
  auto decoded = stress::Setup::decode(setup);
  std::_Exit(decoded ? stress::run_worker(*decoded) : 2);
}();

constexpr const char* host_variable = "KORVEL_STRESS_HOST";

// The mount's process of the kill loop is this program started again too,
// with "<server url>\n<mount point>\n<data folder>" in the environment. It
// mounts as the program does, once the test program's own start-up is done
// (korvel's code may need its static objects), and serves until killed.
class MountHost : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* setup = std::getenv(host_variable);
    if (!setup) return;
    std::string text = setup;
    auto first = text.find('\n'), second = text.find('\n', first + 1);
    if (first == std::string::npos || second == std::string::npos) std::_Exit(2);
    korvel_core::log::set_filter(
        [](korvel_core::log::Level level, std::string_view) { return level <= korvel_core::log::Level::Warn; });
    korvel_core::async::runtime::Runtime rt{{.workers = 4, .blocking = 4}};
    auto session = korvel_linux::session::connect(rt.handle(), text.substr(0, first), "test-token",
                                                  text.substr(first + 1, second - first - 1), text.substr(second + 1));
    if (!session) {
      std::fprintf(stderr, "the mount's process cannot connect: %s\n", session.error().to_string().c_str());
      std::_Exit(3);
    }
    for (;;) ::pause();
  }
};

[[maybe_unused]] auto* const mount_host = ::testing::AddGlobalTestEnvironment(new MountHost);

// Starts this program again with `variable` ("NAME=value") added to its
// environment, its standard output gone; the child dies with the test. The
// child's id, or -1.
pid_t spawn_self(std::string variable) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(variable.data());
  env.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only what is safe between fork and exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 1);
  ::execve(exe, argv, env.data());
  ::_exit(127);
}

constexpr int worker_count = 4;
constexpr int ops_per_worker = 500;
constexpr std::uint32_t default_seed = 1000;
// The workers stop early past this, so a slow machine still ends in time.
constexpr auto work_limit = 20s;
// Folders every worker makes its own names in; "" is the root.
const std::vector<std::string> shared_folders = {"", "a", "b", "a/c"};

std::uint32_t base_seed() {
  const char* text = std::getenv("KORVEL_STRESS_SEED");
  return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : default_seed;
}

// The worker processes; none outlives the test, however it ends.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { kill_all(); }

  // Forks and runs the program again as the worker; false when it cannot.
  bool start(const stress::Setup& setup) {
    const pid_t pid = spawn_self(std::string(worker_variable) + "=" + setup.encode());
    if (pid < 0) return false;
    pids_.push_back(pid);
    return true;
  }

  // Waits for every worker until `deadline`, then kills those still
  // running; for each worker, how it ended when that was not exit status 0.
  std::vector<std::string> wait(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::string> ended(pids_.size());
    for (;;) {
      bool running = false;
      for (std::size_t i = 0; i < pids_.size(); ++i) {
        if (pids_[i] <= 0) continue;
        int status = 0;
        pid_t got = ::waitpid(pids_[i], &status, WNOHANG);
        if (got == 0) {
          running = true;
          continue;
        }
        pids_[i] = -1;
        if (got < 0) {
          ended[i] = "lost";
        } else if (WIFSIGNALED(status)) {
          ended[i] = "killed by signal " + std::to_string(WTERMSIG(status));
        } else if (WEXITSTATUS(status) != 0) {
          ended[i] = "exit status " + std::to_string(WEXITSTATUS(status));
        }
      }
      if (!running) return ended;
      if (std::chrono::steady_clock::now() >= deadline) {
        for (std::size_t i = 0; i < pids_.size(); ++i)
          if (pids_[i] > 0) ended[i] = "still running at the deadline";
        kill_all();
        return ended;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  void kill_all() {
    for (auto& pid : pids_) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
  }

  std::vector<pid_t> pids_;
};

// A worker's log, line by line.
std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fs::exists(file, ec)) return lines;
  std::string text = read_file(file), line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// `name` appears in the log line as a whole path component.
bool mentions(const std::string& line, const std::string& name) {
  for (auto at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
    const char before = at == 0 ? ' ' : line[at - 1];
    const char after = at + name.size() < line.size() ? line[at + name.size()] : ' ';
    if ((before == ' ' || before == '/') && (after == ' ' || after == '/' || after == ':')) return true;
  }
  return false;
}

std::string last_component(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Stress : public MountFixture {
 protected:
  // The mount's request lines would bury the failure report.
  Stress() {
    korvel_core::log::set_filter([](korvel_core::log::Level level, std::string_view) {
      return level <= korvel_core::log::Level::Info;
    });
  }
  ~Stress() override { korvel_core::log::set_filter(nullptr); }

  // Pushes the journal and waits for it to drain, as a disconnect does.
  void settle() {
    auto ran = korvel_core::async::runtime::block_on(
        rt.handle(), korvel_linux::adapter::system::System(adapter).flush(15s));
    ASSERT_TRUE(ran) << ran.error().to_string();
  }

  // The last operations of the path's owner on its name, following it back
  // through renames; empty for a path no worker owns.
  std::string history(const std::string& path) const {
    std::string name = last_component(path);
    if (!name.starts_with("w")) return {};
    int owner = std::atoi(name.c_str() + 1);
    if (owner < 0 || owner >= static_cast<int>(logs.size())) return {};
    const auto& log = logs[static_cast<std::size_t>(owner)];
    std::set<std::string> names{name};
    std::vector<std::string> picked;
    for (auto it = log.rbegin(); it != log.rend() && picked.size() < 10; ++it) {
      // A listing's complaints name many paths; the operations tell more.
      if (it->find("FAULT ls") != std::string::npos || it->find("FAULT stat") != std::string::npos) continue;
      bool hit = false;
      for (const auto& n : names) hit = hit || mentions(*it, n);
      if (!hit) continue;
      picked.push_back(*it);
      if (auto mv = it->find(" mv "), arrow = it->find(" -> ");
          mv != std::string::npos && arrow != std::string::npos) {
        auto to_end = it->find(' ', arrow + 4);
        std::string to =
            it->substr(arrow + 4, to_end == std::string::npos ? std::string::npos : to_end - arrow - 4);
        if (names.contains(last_component(to)))
          names.insert(last_component(it->substr(mv + 4, arrow - mv - 4)));
      }
    }
    std::string out;
    for (auto it = picked.rbegin(); it != picked.rend(); ++it)
      out += "      w" + std::to_string(owner) + " " + *it + "\n";
    return out;
  }

  // A path that a worker's call failed on, or lies beneath one, without the
  // mount saying whether it did anything.
  bool unsure(const std::string& path) const {
    for (const auto& u : unsure_paths)
      if (path == u || (path.starts_with(u) && path[u.size()] == '/')) return true;
    return false;
  }

  // The differences from the model, but for the paths a failed call left
  // unknown: a failed call is already a fault of the workers, and what became
  // of its path says nothing more.
  std::vector<Difference> differences(const FolderTree& actual, std::size_t* excused = nullptr) const {
    std::vector<Difference> shown;
    for (auto& d : tree_diff(model, actual)) {
      if (second && SecondClient::owns(d.path)) continue;  // its own check
      if (!unsure(d.path)) {
        shown.push_back(std::move(d));
      } else if (excused) {
        ++*excused;
      }
    }
    return shown;
  }

  std::vector<std::string> theirs(const FolderTree& actual) const {
    return second ? second->check(actual) : std::vector<std::string>{};
  }

  std::string report(const std::string& what, const FolderTree& actual) const {
    std::size_t excused = 0;
    auto shown = differences(actual, &excused);
    std::string out;
    if (auto wrong = theirs(actual); !wrong.empty()) {
      out += "  " + what + " differs from what the two sides of the second client did in " +
             std::to_string(wrong.size()) + " ways:\n";
      for (std::size_t i = 0; i < wrong.size() && i < 25; ++i) out += "    " + wrong[i] + "\n";
    }
    if (shown.empty()) return out;
    out += "  " + what + " differs from the model in " + std::to_string(shown.size()) + " paths";
    if (excused > 0) out += " (and in " + std::to_string(excused) + " whose call failed, see the faults)";
    out += ":\n";
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (i == 25) {
        out += "    ... and " + std::to_string(shown.size() - 25) + " more\n";
        break;
      }
      out += "    " + shown[i].text + "\n" + history(shown[i].path);
    }
    return out;
  }

  // The server's folder, the mount and the journal against the model; what
  // differs, or nothing.
  std::string check() {
    auto skip_uploads = [](std::string_view name) { return name.starts_with(".korvel-test-upload-"); };
    // Scans again until `agrees` holds of the tree, for a few seconds at most.
    auto scan_until = [](const auto& scan, const auto& agrees) {
      FolderTree tree;
      const auto until = std::chrono::steady_clock::now() + 5s;
      do {
        tree = scan();
        if (agrees(tree)) break;
        std::this_thread::sleep_for(100ms);
      } while (std::chrono::steady_clock::now() < until);
      return tree;
    };
    const auto served_tree =
        scan_until([&] { return scan_tree(dir / "server", skip_uploads); },
                   [&](const FolderTree& t) { return differences(t).empty() && theirs(t).empty(); });
    std::string out = report("the server's folder", served_tree);
    // Another client's change reaches the mount once the server's report of
    // it arrives, which a loaded machine may deliver after the settle: the
    // second client's files get the same few seconds there. The mount's own
    // files must agree at once.
    const auto mounted =
        scan_until([&] { return scan_tree(mnt); }, [&](const FolderTree& t) { return theirs(t).empty(); });
    out += report("the mount", mounted);

    auto rows = sql_rows(dir / "data" / "korvel.db",
                         "SELECT seq, op, path, ifnull(dest, '') FROM journal ORDER BY seq");
    std::size_t plans = 0, pending = 0;
    {
      auto state = adapter->engine()->state();
      plans = state->journal.plans.size();
      pending = state->journal.pending.size();
    }
    if (!rows.empty() || plans > 0 || pending > 0) {
      out += "  the journal is not empty: " + std::to_string(rows.size()) + " rows in korvel.db, " +
             std::to_string(plans) + " plans and " + std::to_string(pending) +
             " pending operations in memory\n";
      for (std::size_t i = 0; i < rows.size() && i < 10; ++i) out += "    " + rows[i] + "\n";
    }
    return out;
  }

  // Runs the workers to their end (or `limit` and a margin); false, with the
  // failure added, when one of them ended otherwise.
  bool run_workers(const std::vector<stress::Setup>& setups, std::chrono::milliseconds limit,
                   const std::string& seeds) {
    Workers workers;
    for (const auto& setup : setups) {
      if (workers.start(setup)) continue;
      ADD_FAILURE() << "cannot start worker " << setup.id << ": " << std::strerror(errno);
      return false;
    }
    auto ended = workers.wait(std::chrono::steady_clock::now() + limit + 15s);
    // A worker that did not finish left no model to compare with.
    bool finished = true;
    for (std::size_t i = 0; i < setups.size(); ++i) {
      const auto& how = ended[i];
      if (how.empty()) continue;
      finished = false;
      auto log = read_lines(stress::log_file(setups[i].out, setups[i].id));
      std::string tail;
      for (auto k = log.size() > 5 ? log.size() - 5 : 0; k < log.size(); ++k) tail += "    " + log[k] + "\n";
      ADD_FAILURE() << "worker " << setups[i].id << ": " << how << ", " << seeds << "; its last operations:\n"
                    << tail;
    }
    return finished;
  }

  // The workers' own sight of the mount, then their models merged into
  // `model`; what they saw go wrong, or nothing. Past the first few, a
  // worker's faults mostly follow from them.
  std::string gather(const fs::path& out, std::string& context) {
    std::string faults;
    for (int id = 0; id < worker_count; ++id) {
      logs.push_back(read_lines(stress::log_file(out, id)));
      std::size_t seen = 0;
      for (const auto& line : logs.back()) {
        // A slow machine runs fewer operations; worth knowing, not a fault.
        if (line.find("stopped early") != std::string::npos)
          context += "; worker " + std::to_string(id) + " " + line;
        if (line.find("FAULT") == std::string::npos) continue;
        if (++seen <= 8) faults += "    w" + std::to_string(id) + " " + line + "\n";
      }
      if (seen > 8) faults += "    w" + std::to_string(id) + " ... and " + std::to_string(seen - 8) + " more\n";
      for (auto& path : read_lines(stress::unsure_file(out, id))) unsure_paths.insert(std::move(path));
      std::error_code ec;
      if (!fs::exists(stress::model_file(out, id), ec)) continue;
      auto part = decode_tree(read_file(stress::model_file(out, id)));
      model.files.merge(part.files);
      model.folders.merge(part.folders);
    }
    return faults;
  }

  void run_in_one_tree(bool with_second, const char* name);

  std::unique_ptr<SecondClient> second;        // when one changes the server's folder too
  FolderTree model;                            // every worker's, merged, and the shared folders
  std::set<std::string> unsure_paths;          // every worker's
  std::vector<std::vector<std::string>> logs;  // each worker's log
};

// The workers on the mount, and with `with_second` a second client changing
// the server's folder meanwhile; then the server, the mount and the journal
// are checked against what each side did, and again after a restart.
void Stress::run_in_one_tree(bool with_second, const char* name) {
  Watchdog watchdog(180s, name);
  const std::uint32_t seed = base_seed();
  const std::string seeds =
      "seed " + std::to_string(seed) + " (worker i runs seed " + std::to_string(seed) + " + i)";
  mount(true);
  for (const auto& folder : shared_folders) {
    if (folder.empty()) continue;
    ASSERT_TRUE(fs::create_directory(at(folder))) << folder;
    model.folders.insert(folder);
  }

  // The second client uses the shared folders once the server has them.
  ASSERT_TRUE(eventually([&] {
    for (const auto& folder : shared_folders)
      if (!fs::is_directory(served(folder))) return false;
    return true;
  })) << "the shared folders never reached the server";
  if (with_second) {
    second = std::make_unique<SecondClient>(SecondClient::Options{
        .server = server.get(), .served = dir / "server", .mount = mnt, .folders = shared_folders, .seed = seed});
    second->start();
  }

  const fs::path out = dir / "workers";
  fs::create_directories(out);
  const auto began = std::chrono::steady_clock::now();
  std::vector<stress::Setup> setups;
  const auto start_ms = stress::monotonic_ms();
  for (int id = 0; id < worker_count; ++id)
    setups.push_back({.id = id,
                      .seed = seed + static_cast<std::uint32_t>(id),
                      .ops = ops_per_worker,
                      .limit = work_limit,
                      .root = mnt,
                      .out = out,
                      .shared = shared_folders,
                      .start_ms = start_ms});
  const bool ran = run_workers(setups, work_limit, seeds);
  if (second) second->stop();
  if (!ran) return;
  const auto worked =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);

  std::string context = seeds;
  if (second) context += "; the second client made " + std::to_string(second->changes()) + " changes";
  const auto faults = gather(out, context);
  EXPECT_TRUE(faults.empty()) << "what the workers saw go wrong, " << context << ":\n" << faults;
  std::string theirs_faults;
  if (second)
    for (const auto& f : second->faults()) theirs_faults += "    " + f + "\n";
  EXPECT_TRUE(theirs_faults.empty()) << "what the mount's side of the second client saw go wrong, " << context
                                     << ":\n"
                                     << theirs_faults;

  settle();
  auto settled = check();
  EXPECT_TRUE(settled.empty()) << "after the workers (" << worked.count() << " ms), " << context << ":\n"
                               << settled;

  remount(true);
  ASSERT_FALSE(HasFatalFailure());
  settle();
  auto restarted = check();
  EXPECT_TRUE(restarted.empty()) << "after a restart, " << context << ":\n" << restarted;
}

TEST_F(Stress, WorkersInOneTreeLeaveServerMountAndJournalAgreeing) {
  run_in_one_tree(false, "Stress.WorkersInOneTreeLeaveServerMountAndJournalAgreeing");
}

TEST_F(Stress, ASecondClientChangingTheServerLosesNeitherSidesChanges) {
  run_in_one_tree(true, "Stress.ASecondClientChangingTheServerLosesNeitherSidesChanges");
}


// Fails every request waiting in the FUSE connections of the mounts at
// `point`, as the kernel does when their process's device closes, without
// detaching them: the workers still inside learn that the mount is gone.
void abort_connections(const fs::path& point) {
  const fs::path control = "/sys/fs/fuse/connections";
  if (korvel_linux::session::mounts_at(control).empty())
    ::mount("fusectl", control.c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  for (const auto& e : korvel_linux::session::mounts_at(point)) {
    const auto number = (static_cast<unsigned long>(e.major) << 20) | e.minor;
    const int fd = ::open((control / std::to_string(number) / "abort").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)!::write(fd, "1", 1);
    ::close(fd);
  }
}

// The kernel stacks of a process's threads that are still there, with
// their names: where a killed process waits.
std::string kernel_stacks(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string stack = read_file(task.path() / "stack");
    if (stack.empty()) continue;
    out += "  thread " + task.path().filename().string() + " (" + read_file(task.path() / "comm");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += "):\n" + stack;
  }
  return out;
}

// The mount's process of the kill loop; killed when the object goes, and
// its mount detached.
class KilledMount {
 public:
  KilledMount(const std::string& url, const fs::path& mnt, const fs::path& data) : mnt_(mnt) {
    pid_ = spawn_self(std::string(host_variable) + "=" + url + "\n" + mnt.string() + "\n" + data.string());
  }
  ~KilledMount() {
    (void)kill();
    detach();
  }
  KilledMount(const KilledMount&) = delete;
  KilledMount& operator=(const KilledMount&) = delete;

  // The mount answers.
  bool serving() const {
    return pid_ > 0 && eventually([&] {
             struct stat st {};
             return is_mounted(mnt_) && ::stat(mnt_.c_str(), &st) == 0 && st.st_ino == 1;
           });
  }

  // SIGKILL, and the process reaped; the dead mount stays, so that the
  // workers' next calls fail instead of reaching the folder beneath. False
  // when the process did not end by itself within a few seconds and its
  // FUSE connection had to be aborted first.
  bool kill() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGKILL);
    bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
    if (!ended) {
      stuck_ = kernel_stacks(pid_);
      abort_connections(mnt_);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    return ended;
  }

  // What a start over the same folder does first.
  void detach() {
    korvel_linux::session::detach_stale(mnt_);
    if (is_mounted(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
  }

 private:
  fs::path mnt_;
  pid_t pid_ = -1;

 public:
  // Where the threads of a process that did not end were held in the kernel.
  std::string stuck_;
};

constexpr int kill_cycles = 5;
constexpr auto cycle_limit = 8s;

TEST_F(Stress, KilledAgainAndAgainTheMountKeepsEveryAcknowledgedChange) {
  Watchdog watchdog(240s, "Stress.KilledAgainAndAgainTheMountKeepsEveryAcknowledgedChange");
  const std::uint32_t seed = base_seed();
  std::mt19937 moments(seed);
  for (const auto& folder : shared_folders) {
    if (folder.empty()) continue;
    fs::create_directories(served(folder));
    model.folders.insert(folder);
  }
  const fs::path out = dir / "workers";
  fs::create_directories(out);
  std::string kills;
  for (int cycle = 0; cycle < kill_cycles; ++cycle) {
    const auto seeds = "seed " + std::to_string(seed) + ", cycle " + std::to_string(cycle) + " (worker i runs seed " +
                       std::to_string(seed) + " + " + std::to_string(cycle * worker_count) + " + i)";
    KilledMount host(server->url(), mnt, dir / "data");
    ASSERT_TRUE(host.serving()) << "the mount's process did not mount, " << seeds;
    std::vector<stress::Setup> setups;
    const auto start_ms = stress::monotonic_ms();
    for (int id = 0; id < worker_count; ++id)
      setups.push_back({.id = id,
                        .seed = seed + static_cast<std::uint32_t>(cycle * worker_count + id),
                        .ops = 100000,
                        .limit = cycle_limit,
                        .root = mnt,
                        .out = out,
                        .shared = shared_folders,
                        .start_ms = start_ms,
                        .crashes = true});
    // Killed at a seeded moment while the workers write. The moment counts
    // from when they are at work, which a loaded machine delays by seconds:
    // a kill before any of them did anything would test nothing.
    auto lines_so_far = [&] {
      std::size_t n = 0;
      for (int id = 0; id < worker_count; ++id) n += read_lines(stress::log_file(out, id)).size();
      return n;
    };
    const std::size_t before = lines_so_far();
    const auto after = std::chrono::milliseconds(moments() % 2500);
    kills += " " + std::to_string(after.count()) + " ms";
    std::thread killer([&] {
      // Each worker's start is one line; a few more are operations begun.
      (void)eventually(
          [&] {
            std::this_thread::sleep_for(20ms);
            return lines_so_far() >= before + worker_count + 8;
          },
          cycle_limit / 2);
      std::this_thread::sleep_for(after);
      EXPECT_TRUE(host.kill()) << "the killed mount's process did not end until its connection was aborted, "
                               << seeds << "; its threads were held at:\n"
                               << host.stuck_;
    });
    const bool ran = run_workers(setups, cycle_limit, seeds);
    killer.join();
    host.detach();
    if (!ran) return;
  }

  // The workers' last outcomes are weighed on a mount in this process.
  mount(true);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<stress::Setup> setups;
  for (int id = 0; id < worker_count; ++id)
    setups.push_back({.id = id,
                      .seed = seed,
                      .ops = 0,
                      .limit = cycle_limit,
                      .root = mnt,
                      .out = out,
                      .shared = shared_folders,
                      .start_ms = stress::monotonic_ms(),
                      .crashes = true});
  std::string context = "seed " + std::to_string(seed) + ", killed at work after" + kills;
  if (!run_workers(setups, cycle_limit, context)) return;
  const auto faults = gather(out, context);
  EXPECT_TRUE(faults.empty()) << "what the workers saw go wrong, " << context << ":\n" << faults;
  // The kills met the workers at work, and what they did is there to check.
  std::size_t cut = 0;
  for (const auto& log : logs)
    for (const auto& line : log) cut += line.find("the mount is gone") != std::string::npos;
  EXPECT_GE(cut, static_cast<std::size_t>(kill_cycles)) << context;
  EXPECT_GE(model.files.size(), 5u) << context;

  settle();
  auto settled = check();
  EXPECT_TRUE(settled.empty()) << "after the kills, " << context << ":\n" << settled;
}

}  // namespace
}  // namespace korvel_test
