// The private desktop session of the GUI tests: Xvfb, a session bus, XDG
// folders, and the children that run in it.

#include "support/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "korvel_core/fd.hpp"

extern char** environ;

// In builds with the leak checker: fontconfig's caches, loaded once by GTK,
// live as long as the process by design; so does the error text of a tray
// thread still waiting for a silent X server when the test ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:_dlerror_run\n"; }

namespace korvel_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads one line (without its line feed) from `fd`, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      std::this_thread::sleep_for(5ms);
    } else {
      break;
    }
  }
  return line;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child Child::start(const std::vector<std::string>& args, const fs::path& log, int keep_fd) {
  std::vector<std::string> argv_texts = args;
  auto argv = pointers(argv_texts);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot open " + log.string());
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // A test that crashes must not leave an X server or a bus behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (keep_fd >= 0) ::dup2(keep_fd, 3);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  Child child;
  child.pid_ = pid;
  return child;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { stop(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + 2s;
  int status;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // whatever it started in its group
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait_status(pid_);
  pid_ = -1;
}

Desktop::Desktop(Options options) {
  home_ = dir_ / "home";
  config_ = dir_ / "config";
  data_ = dir_ / "data";
  cache_ = dir_ / "cache";
  for (const auto& d : {home_, config_, data_, cache_}) fs::create_directories(d);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // -displayfd picks a free display and names it on fd 3: parallel tests
  // never race for a display number. -noreset: alone, the server resets
  // whenever its last client leaves, as the tests' xdotool runs do all the
  // time, and turns away a program that connects meanwhile ("cannot open
  // display"), more often the slower the machine. A desktop session always
  // has clients, and never resets.
  xvfb_ = Child::start({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                       log(), pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string number = read_line(pipe_fds[0], 10s);
  ::close(pipe_fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start; see " + log().string());
  display_ = ":" + number;

  if (options.bus) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    bus_ = Child::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, log(),
                        pipe_fds[1]);
    ::close(pipe_fds[1]);
    bus_address_ = read_line(pipe_fds[0], 10s);
    ::close(pipe_fds[0]);
    if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start; see " + log().string());
  } else {
    bus_address_ = "disabled:";
  }

  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

Desktop::~Desktop() {
  bus_.stop();
  xvfb_.stop();
}

std::vector<std::pair<std::string, std::string>> Desktop::environment() const {
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      // No accessibility bus: GTK would otherwise start one that outlives the test.
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", config_.string()},
      {"XDG_DATA_HOME", data_.string()},
      {"XDG_CACHE_HOME", cache_.string()},
      // Without it the web engine's pages stay blank for seconds under Xvfb.
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
  };
}

Desktop::Run Desktop::run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv_texts = args;
  auto argv = pointers(argv_texts);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  int err = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    if (err >= 0) ::dup2(err, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (err >= 0) ::close(err);
  Run result;
  if (pid < 0) {
    ::close(out[0]);
    return result;
  }
  result.out = korvel_core::read_all(out[0]).value_or(std::string());
  ::close(out[0]);
  result.status = wait_status(pid);
  return result;
}

bool Desktop::screenshot(const fs::path& png, const std::string& xid) const {
  return run({"import", "-window", xid, png.string()}).status == 0;
}

}  // namespace korvel_test
