// The mount's guard process, watching processes made to look as a killed
// mount's process does (its main thread gone, another thread still there)
// and as ordinary ones do, against a control folder of the test's own.

#include "korvel_linux/session/guard.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "support/eventually.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using korvel_linux::session::Guard;
using namespace std::chrono_literals;

constexpr unsigned long connection = 42;
// Longer than the guard takes to decide.
constexpr auto decision = std::chrono::milliseconds(Guard::look_every_ms * (Guard::gone_looks + 3));


class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Guards whose served process is gone come to this process, which can
    // then tell that they ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(abort_file.parent_path());
    write_file(abort_file, "");
  }
  void TearDown() override {
    if (served > 0) {
      ::kill(served, SIGKILL);
      ::waitpid(served, nullptr, 0);
    }
    // Every guard is reaped: none outlives the test.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // A process that starts a guard of its own, tells its number through a
  // pipe, then does `then`.
  pid_t guard_in_child(void (*then)()) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto guard = Guard::start(::getpid(), connection, temp.path() / "connections");
      const pid_t g = guard ? guard->pid() : -1;
      (void)!::write(fds[1], &g, sizeof g);
      ::close(fds[1]);
      (void)guard.release();  // the process's end is what the guard watches
      then();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &guard_pid, sizeof guard_pid) != sizeof guard_pid) guard_pid = -1;
    ::close(fds[0]);
    return pid;
  }

  // The guard ended by itself (and was reaped here).
  bool guard_ended() {
    return eventually([&] { return ::waitpid(guard_pid, nullptr, WNOHANG) == guard_pid; }, 3s);
  }

  TempDir temp;
  fs::path abort_file = temp.path() / "connections" / std::to_string(connection) / "abort";
  pid_t served = -1;
  pid_t guard_pid = -1;
};

// The main thread leaves while another thread stays, as when a kill ends
// every thread but one held in the kernel.
void main_thread_leaves() {
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  // The thread's own exit, unlike pthread_exit, unwinds nothing (the test
  // framework's frames would take the unwinding for an exception).
  ::syscall(SYS_exit, 0);
}

void ends_normally() {}

TEST_F(GuardTest, AbortsTheConnectionOfAProcessWhoseMainThreadIsGoneWhileItStays) {
  served = guard_in_child(main_thread_leaves);
  ASSERT_GT(served, 0);
  ASSERT_GT(guard_pid, 0);
  EXPECT_TRUE(eventually([&] { return read_file(abort_file) == "1"; }, 3s)) << "the connection was not aborted";
  // Once the served process is gone, the guard (ended or not) comes here.
  ::kill(served, SIGKILL);
  ::waitpid(std::exchange(served, -1), nullptr, 0);
  EXPECT_TRUE(guard_ended());
}

TEST_F(GuardTest, LeavesTheConnectionOfAProcessThatEndsNormallyAndEnds) {
  served = guard_in_child(ends_normally);
  ASSERT_GT(served, 0);
  ASSERT_GT(guard_pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(served, &status, 0), served);
  served = -1;
  EXPECT_TRUE(guard_ended());
  EXPECT_EQ(read_file(abort_file), "");
}

TEST_F(GuardTest, ALiveProcessKeepsItsConnectionAndAStoppedGuardIsGone) {
  auto guard = Guard::start(::getpid(), connection, temp.path() / "connections");
  ASSERT_TRUE(guard);
  const pid_t pid = guard->pid();
  std::this_thread::sleep_for(decision);
  EXPECT_EQ(::kill(pid, 0), 0) << "the guard ended while its process lives";
  guard.reset();
  EXPECT_EQ(::kill(pid, 0), -1) << "the stopped guard was not reaped";
  EXPECT_EQ(read_file(abort_file), "");
}

// Until the guard lets go of what it inherited, it holds the mount's FUSE
// device too: the served process killed in that moment would leave its
// connection up, and a request made then would wait, then fail as aborted
// instead of finding the connection ended. Once started, it holds nothing.
TEST_F(GuardTest, HoldsNoneOfTheProcesssFilesOnceStarted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = Guard::start(::getpid(), connection, temp.path() / "connections");
  ::close(fds[1]);
  ASSERT_TRUE(guard);
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLHUP) << "the guard still holds the pipe's writing end";
  ::close(fds[0]);
}

}  // namespace
}  // namespace korvel_test
