/*
 * Runs the program as a child process and collects how it ended, along with test helpers for its
 * saved session, its log and its instance lock. run_program builds the exec vectors before fork,
 * gives the child its own session with standard input from /dev/null, routes standard output and
 * error, optionally switches account with become, then execs. The parent waits under a one-minute
 * limit and only then reads both memfds back from their start. LockHolder keeps a second forked
 * process alive, and the two sides talk through two pipes: one reports the lock attempt, and
 * closing the other releases the holder.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "korvel_gtk/app/instance_lock.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {
namespace {

// Both sides of a fork share the descriptor, so what the child writes can be read back later in
// the parent; MFD_CLOEXEC keeps it from reaching the program except through dup2.
int memfd(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  return fd;
}

// Waits for the child, killing it when it has not ended after a minute.
int wait_for(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    // WNOHANG polls every 5 ms so the deadline can be checked between polls.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // A killed child reports 128 + 9 = 137.
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

// pread at an explicit offset ignores the shared file position, which the child's writes have left
// at the end, so every call returns the whole file.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    // Stops at end of file and also on any read error, returning what was read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

ExecVectors::ExecVectors(const Launch& launch) {
  args_.push_back(launch.argv0);
  args_.insert(args_.end(), launch.args.begin(), launch.args.end());
  // The pointers are taken only after args_ stops growing, because reallocation would leave them
  // dangling.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  auto env = launch.env;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(keep); v && !env.contains(keep)) env[keep] = v;
  // env is a std::map, so the entries come out sorted by name.
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

bool become(const Launch::Account& account) {
  struct stat device {};
  // Both read and write for others (0006) mean any user can open the device, so no rights need
  // keeping.
  const bool device_open_to_all = ::stat("/dev/fuse", &device) == 0 && (device.st_mode & 0006) == 0006;
  // KEEPCAPS keeps the permitted set through the setuid below, which would otherwise clear it.
  if (!device_open_to_all && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
  // Groups and gid go first, because once setuid drops root the process can no longer change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) return false;
  if (device_open_to_all) return true;
  // The permitted set survived the change of ids; keep only the two rights,
  // and make them ambient so that they outlive the exec.
  const int kept[] = {CAP_DAC_OVERRIDE, CAP_SYS_ADMIN};
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Both rights are below 32, so the first of the two 32-bit words holds them.
  for (const int cap : kept) data[0].permitted |= 1u << cap;
  // Ambient raising needs each right in both the permitted and inheritable sets.
  data[0].effective = data[0].inheritable = data[0].permitted;
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  for (const int cap : kept)
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return false;
  // KEEPCAPS is turned off again once the rights are ambient.
  return ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0;
}

Outcome run_program(const Launch& launch) {
  // Everything the child needs is built before the fork.
  const ExecVectors exec(launch);

  const std::string cwd = launch.cwd.string();
  const int out = memfd("stdout");
  const int err = memfd("stderr");
  int broken[2] = {-1, -1};
  // With the read end closed at once, every write to the child's standard output fails as a broken
  // pipe.
  if (launch.output == Launch::Output::BrokenPipe) {
    if (::pipe2(broken, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    ::close(broken[0]);
  }

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // A session of its own has no controlling terminal: a sign-in at the
    // terminal finds none instead of talking to whoever runs the tests.
    ::setsid();
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    switch (launch.output) {
      case Launch::Output::Captured: ::dup2(out, 1); break;
      case Launch::Output::Closed: ::close(1); break;
      case Launch::Output::BrokenPipe: ::dup2(broken[1], 1); break;
    }
    ::dup2(err, 2);
    // Exit codes 125 (account), 126 (directory) and 127 (exec) tell apart where the child stopped.
    if (launch.account && !become(*launch.account)) ::_exit(125);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(KORVEL_PROGRAM, exec.argv(), exec.envp());
    ::_exit(127);
  }
  // Only the child's copy of the write end is left.
  if (broken[1] >= 0) ::close(broken[1]);
  Outcome outcome;
  outcome.status = wait_for(pid);
  // Output is read only after the child ended, so it is complete.
  outcome.out = read_all(out);
  outcome.err = read_all(err);
  ::close(out);
  ::close(err);
  return outcome;
}

void save_unusable_session(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  // Creates the directory first so the file can be written into it.
  write_file(data / "korvel.toml", "[session]\nurl = \"https://saved.example:70000\"\ntoken = \"t\"\n");
}

std::vector<std::string> log_lines(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  const auto text = read_file(dir / "korvel.log");
  std::size_t start = 0;
  // A final line feed adds no empty last line: "a\n\nb\n" gives "a", "", "b"; an empty log gives
  // no lines.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

LockHolder::LockHolder(const std::filesystem::path& dir) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  // The child closes the ends it does not use, so that closing release_ in the parent is seen as
  // end of file here.
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const char answer = korvel_gtk::app::instance_lock(dir).has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    char c;
    // Blocks until the parent closes its write end.
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char answer = 'n';
  // A failed or short read counts as not locked.
  if (::read(ready[0], &answer, 1) != 1) answer = 'n';
  ::close(ready[0]);
  locked_ = answer == 'y';
}

// Closing release_ lets the holder's read loop end; waitpid then reaps it.
LockHolder::~LockHolder() {
  ::close(release_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace korvel_test
