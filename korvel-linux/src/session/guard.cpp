// The guard process of a mount (see guard.hpp). Everything the forked child
// does is a plain system call on memory prepared before the fork: the
// serving process has many threads, and a lock one of them held at the fork
// stays held in the child for ever.

#include "korvel_linux/session/guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel_linux::session {
namespace {

enum class Served { running, main_thread_gone, gone };

// The state of the served process's main thread, from /proc/<pid>/stat:
// "<pid> (<name>) <state> ...", where the name may hold blanks and parens.
Served look(const char* stat_path) {
  const int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Served::gone;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return Served::gone;
  buf[n] = '\0';
  const char* close_paren = nullptr;
  for (const char* p = buf; *p; ++p)
    if (*p == ')') close_paren = p;
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0') return Served::running;
  const char state = close_paren[2];
  return state == 'Z' || state == 'X' ? Served::main_thread_gone : Served::running;
}

bool write_abort(const char* abort_path) {
  const int fd = ::open(abort_path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return done;
}

[[noreturn]] void guard(pid_t served, const char* stat_path, const char* abort_path, const char* connections) {
  // Nothing of the served process's open files stays open here: above all
  // not its FUSE device, which would keep the connection alive, nor a pipe
  // whose reader waits for its end. The starter waits for the end of a pipe
  // whose writing end is among them: it learns here that none is left.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0)
    for (int i = 0; i < 3; ++i) ::dup2(null, i);
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::prctl(PR_SET_NAME, "korvel-guard", 0, 0, 0);
  // A stop of the whole group (a terminal's ^C) is not meant for the guard:
  // its owner stops it.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  const timespec pause{0, Guard::look_every_ms * 1'000'000L};
  int looks_gone = 0;
  for (;;) {
    ::nanosleep(&pause, nullptr);
    // The whole process is gone once its children went to another parent.
    if (::getppid() != served) ::_exit(0);
    switch (look(stat_path)) {
      case Served::gone:
        ::_exit(0);
      case Served::running:
        looks_gone = 0;
        continue;
      case Served::main_thread_gone:
        if (++looks_gone < Guard::gone_looks) continue;
        break;
    }
    if (!write_abort(abort_path)) {
      ::mount("fusectl", connections, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
      write_abort(abort_path);
    }
    ::_exit(0);
  }
}

}  // namespace

std::unique_ptr<Guard> Guard::start(pid_t served, unsigned long connection,
                                    const std::filesystem::path& connections) {
  const std::string stat_path = "/proc/" + std::to_string(served) + "/stat";
  const std::string abort_path = (connections / std::to_string(connection) / "abort").string();
  const std::string control = connections.string();
  // Until the child has closed what it inherited, it holds the FUSE device
  // too: a served process killed meanwhile would leave its connection up,
  // and a request made then would wait for the child, then fail as aborted
  // rather than find the connection ended. The start returns only once the
  // child holds none of them.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) guard(served, stat_path.c_str(), abort_path.c_str(), control.c_str());
  ::close(started[1]);
  if (pid > 0) {
    // Nothing is ever written: the end of the pipe is the answer.
    char none;
    while (::read(started[0], &none, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(started[0]);
  if (pid < 0) return nullptr;
  return std::make_unique<Guard>(Private{}, pid);
}

Guard::~Guard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace korvel_linux::session
