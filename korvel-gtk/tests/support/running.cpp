/*
 * Runs the program beside the test on a pseudo-terminal. The constructor opens the master and
 * slave in the parent and forks a child that makes the slave its controlling terminal and sends
 * standard output and error to memfds. drain is the single path that reads the master into shown_,
 * and wait_for, shown, wait and wait_for_output all call it, so the terminal buffer keeps emptying
 * while the test waits. status_ caches the decoded exit status once the child is reaped; signal
 * and the destructor both check it.
 */
#include "support/running.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "korvel_core/fd.hpp"

namespace korvel_test {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// For example, a SIGTERM death gives 128 + 15 = 143.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

RunningProgram::RunningProgram(const Launch& launch) {
  // O_NOCTTY keeps the test process from taking the terminal as its own.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("posix_openpt");
  // Copied, because ptsname returns a static buffer.
  const std::string slave_name = ::ptsname(master_);
  // The parent's copy of the slave is what settings() queries.
  slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) fail("open pty");
  out_ = ::memfd_create("stdout", MFD_CLOEXEC);
  err_ = ::memfd_create("stderr", MFD_CLOEXEC);
  if (out_ < 0 || err_ < 0) fail("memfd_create");

  const ExecVectors exec(launch);
  const std::string cwd = launch.cwd.string();

  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    ::setsid();
    // The first terminal a session leader opens becomes its controlling one.
    const int tty = ::open(slave_name.c_str(), O_RDWR);
    if (tty < 0) ::_exit(125);
    ::ioctl(tty, TIOCSCTTY, 0);
    ::dup2(tty, 0);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    // The signal mask survives fork and exec, so any signals blocked in the test would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.account && !become(*launch.account)) ::_exit(125);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(KORVEL_PROGRAM, exec.argv(), exec.envp());
    ::_exit(127);
  }
}

// Only a child not yet reaped is killed and waited for.
RunningProgram::~RunningProgram() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {master_, slave_, out_, err_})
    if (fd >= 0) ::close(fd);
}

void RunningProgram::type(std::string_view bytes) {
  if (auto written = korvel_core::write_full(master_, bytes); !written) {
    // The error code is moved into errno so that fail reports it.
    errno = written.error().code();
    fail("write pty");
  }
}

void RunningProgram::drain(std::chrono::milliseconds limit) {
  pollfd p{master_, POLLIN, 0};
  // Returns on timeout, on a poll error, or on events without POLLIN such as a hang-up; at most
  // one read of 4096 bytes per call.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0 || !(p.revents & POLLIN)) return;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) shown_.append(buf, static_cast<std::size_t>(n));
}

bool RunningProgram::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto seen = [&] {
    std::string plain;
    for (std::size_t i = 0; i < shown_.size(); ++i)
      if (!(shown_[i] == '\r' && i + 1 < shown_.size() && shown_[i + 1] == '\n')) plain.push_back(shown_[i]);
    return plain.find(text) != std::string::npos;
  };
  while (!seen()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Slices of at most 100 ms keep the deadline checked.
    drain(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

const std::string& RunningProgram::shown() {
  // A zero timeout picks up only what is already waiting.
  drain(std::chrono::milliseconds(0));
  return shown_;
}

termios RunningProgram::settings() const {
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) fail("tcgetattr");
  return t;
}

std::optional<int> RunningProgram::wait(std::chrono::milliseconds limit) {
  // The status is decoded once and then returned from the cache.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode(status);
      // One last read collects output left on the terminal.
      drain(std::chrono::milliseconds(0));
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    // Keep the terminal's buffer from filling while the program writes.
    drain(std::chrono::milliseconds(10));
  }
}

void RunningProgram::signal(int sig) const {
  // Once the child is reaped its pid may belong to another process.
  if (!status_) ::kill(pid_, sig);
}

bool RunningProgram::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // out() rereads the whole memfd each pass; draining in between also paces the loop at 20 ms.
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    drain(std::chrono::milliseconds(20));
  }
  return true;
}

std::string RunningProgram::out() const { return read_all(out_); }
std::string RunningProgram::err() const { return read_all(err_); }

}  // namespace korvel_test
