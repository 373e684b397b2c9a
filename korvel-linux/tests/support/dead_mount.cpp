// A killed instance's mount, made with a FUSE session of a few lines in a
// child process, and a prober that gets stuck in it.

#include "support/dead_mount.hpp"

#define FUSE_USE_VERSION 34
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "korvel_core/fd.hpp"
#include "korvel_linux/wire/attributes.hpp"

namespace korvel_test {
namespace {

// The root folder, kept in the kernel's attribute cache as long as the real
// mount keeps it: a stat of the mount point is then answered from the cache,
// even after the serving process is gone.
void root_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  fuse_reply_attr(req, &st, korvel_linux::wire::attr_ttl);
}

// The child's whole life: mount, report, serve. Never returns.
[[noreturn]] void serve(const std::filesystem::path& point, bool device_kept, int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  fuse_lowlevel_ops ops{};
  ops.getattr = root_getattr;
  std::string program = "dead", dash_o = "-o", options = "fsname=quorvanta";
  char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (!session || fuse_session_mount(session, point.c_str()) != 0) ::_exit(1);
  pid_t keeper = 0;
  if (device_kept) {
    keeper = ::fork();
    if (keeper == 0) {
      ::close(report);
      // Outlives its parent on purpose; the alarm ends it should the test
      // process die before it could.
      ::alarm(600);
      for (;;) ::pause();
    }
  }
  if (::write(report, &keeper, sizeof keeper) != sizeof keeper) ::_exit(1);
  ::close(report);
  fuse_session_loop(session);
  ::_exit(0);
}

void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace

DeadMount::DeadMount(const std::filesystem::path& point, bool device_kept) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  server_ = ::fork();
  if (server_ == 0) {
    ::close(fds[0]);
    serve(point, device_kept, fds[1]);
  }
  ::close(fds[1]);
  pid_t keeper = 0;
  const auto n = korvel_core::read_full(fds[0], std::span(reinterpret_cast<char*>(&keeper), sizeof keeper));
  ::close(fds[0]);
  serving_ = server_ > 0 && n && *n == sizeof keeper;
  if (keeper > 0) keeper_ = keeper;
}

DeadMount::~DeadMount() {
  kill_and_reap(server_);
  // Not this process's child: killed, and reaped by whoever inherited it.
  if (keeper_ > 0) ::kill(keeper_, SIGKILL);
}

void DeadMount::kill() { kill_and_reap(server_); }

Prober::Prober(const std::filesystem::path& path) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct statfs st {};
    ::_exit(::statfs(path.c_str(), &st) == 0 ? 0 : errno);
  }
}

Prober::~Prober() { kill_and_reap(pid_); }

bool Prober::waiting_on_fuse() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/wchan");
  std::string where;
  in >> where;
  return where.find("request_wait_answer") != std::string::npos || where.find("fuse") != std::string::npos;
}

int Prober::ended_with(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace korvel_test
