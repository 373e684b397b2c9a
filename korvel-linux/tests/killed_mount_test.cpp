// A mount process killed with SIGKILL while one of its requests waits for
// its answer and a change from the server invalidates what that request
// keeps locked in the kernel: a folder being renamed (its lock), or a file
// being read (its pages). A notice sent then sleeps uninterruptibly on that
// lock, so the killed process could never finish exiting, its FUSE device
// never closed and the mount hung. The mount runs in a child process here,
// so the test process itself is never the one that hangs; a hang shows as a
// child that is not reaped in time, and the cleanup frees it by aborting
// the connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/changes.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/watch.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/session/stale.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "support/case_names.hpp"
#include "support/eventually.hpp"
#include "support/mount_fixture.hpp"
#include "support/pause.hpp"
#include "support/quorvanta_server.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the mount process tells the test, one byte each.
constexpr char ready = 'R';
constexpr char failed = 'F';
constexpr char changed = 'C';  // a batch of server changes touching the watched path went to the notifier

bool send_byte(int fd, char c) { return ::write(fd, &c, 1) == 1; }

// The next byte from `fd` within `limit`, or nothing.
std::optional<char> next_byte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char c = 0;
  if (::read(fd, &c, 1) != 1) return std::nullopt;
  return c;
}

// The mount process: the adapter over the test server at the port the test
// sends, mounted at `mnt`, following the server's changes as the program
// does. Never returns.
[[noreturn]] void serve_mount(const fs::path& data, const fs::path& mnt, const korvel_core::path::RelPath& watched,
                              int from_test, int to_test) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int port = 0;
  if (::read(from_test, &port, sizeof port) != sizeof port) ::_exit(1);
  korvel_core::async::runtime::Runtime rt{{.workers = 4, .blocking = 4}};
  auto built = korvel_core::remote::RemoteBuilder("http://127.0.0.1:" + std::to_string(port), "test-token", false)
                   .build();
  if (!built) {
    send_byte(to_test, failed);
    ::_exit(1);
  }
  auto remote = std::make_shared<const korvel_core::remote::Remote>(std::move(*built));
  auto adapter = korvel_linux::adapter::Adapter::make(rt.handle(), remote, data);
  if (!adapter) {
    send_byte(to_test, failed);
    ::_exit(1);
  }
  korvel_linux::wire::MountFs fs(*adapter);
  auto mount = korvel_linux::session::Mount::start(fs, mnt);
  if (!mount) {
    send_byte(to_test, failed);
    ::_exit(1);
  }
  // The program's own watch (MountFs::watch), telling the test once a batch
  // that touches `watched` has been handed to the notifier.
  auto wire = fs.wire();
  auto notifier = (*mount)->notifier();
  const auto& engine = (*adapter)->engine();
  korvel_core::engine::Watch watch(
      engine->runtime(), engine->remote(),
      (*adapter)->watch([wire, notifier, watched, to_test](korvel_core::engine::RemoteChanges changes) {
        korvel_linux::wire::MountFs::invalidate(*wire, *notifier, changes);
        if (changes.affects(watched)) send_byte(to_test, changed);
      }));
  send_byte(to_test, ready);
  for (;;) ::pause();
}

// The threads of `pid` in uninterruptible sleep inside a write to the FUSE
// device (a kernel notice), each with the kernel functions it sleeps in.
// Other short sleeps, such as the journal's fsync, do not count.
std::vector<std::string> stuck_notices(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'D') continue;
    std::ifstream stack_in(task.path() / "stack");
    std::string line, where;
    while (std::getline(stack_in, line)) where += " " + line.substr(line.find(']') + 2);
    if (where.find("fuse_dev_write") == std::string::npos) continue;
    out.push_back(task.path().filename().string() + ":" + where);
  }
  return out;
}

std::string kernel_stack(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stack");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits up to `limit` for the child to end; its wait status, or nothing.
std::optional<int> reaped_within(pid_t& pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      pid = -1;
      return status;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// One way a request of ours keeps something locked in the kernel.
struct Case {
  const char* name;
  // The server's folder before the mount starts.
  void (*seed)(const fs::path& server);
  // Paths the kernel looks up first, so the request goes straight to its
  // handler.
  std::vector<const char*> known;
  // Holds the request's work at the server until the test opens `pause`.
  Fault (*hold)(Pause& pause);
  const char* method;
  const char* api;
  // The request, made by a child process that waits in it; its arguments
  // are mount paths spelled before the fork. Ends the child with 0 when the
  // request succeeded.
  int (*act)(const char* first, const char* second);
  const char* first;
  const char* second;
  // What the waiting process's kernel stack shows while it waits in us.
  const char* waits_in;
  // Another client's change to what the request holds; `watched` is a path
  // the change touches.
  void (*change)(const fs::path& server);
  const char* watched;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a folder rename waits for a listing while the folder changes",
       [](const fs::path& server) {
         fs::create_directories(server / "p/f");
         fs::create_directories(server / "p/g");
         write_file(server / "p/f/inside", "i");
       },
       {"p", "p/f", "p/g"},
       // Moving onto the empty folder p/g asks for its listing.
       [](Pause& pause) { return Fault{.hold = pause.hook()}; },
       "GET",
       "/api/files/ls",
       [](const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; },
       "p/f",
       "p/g",
       "fuse_rename",
       // A new file in p/f makes p/f's entry in p, which the rename locks, stale.
       [](const fs::path& server) { write_file(server / "p/f/new", "n"); },
       "p/f"},
      {"a read waits for its bytes while the file changes",
       [](const fs::path& server) {
         fs::create_directories(server / "p");
         write_file(server / "p/data", std::string(4 << 20, 'd'));
       },
       {"p", "p/data"},
       [](Pause& pause) { return Fault{.pause_after = 1 << 20, .resume = pause.hook()}; },
       "GET",
       "/api/files/cat",
       [](const char* path, const char*) {
         static char buf[64 << 10];
         const int fd = ::open(path, O_RDONLY);
         if (fd < 0) return errno;
         const ssize_t n = ::pread(fd, buf, sizeof buf, 3 << 20);
         if (n < 0) return errno;
         return n == static_cast<ssize_t>(sizeof buf) ? 0 : 255;  // short
       },
       "p/data",
       "",
       // Waiting for the pages the read request keeps locked.
       "filemap_read",
       // The file's cached pages go stale; the read keeps some of them locked.
       [](const fs::path& server) { write_file(server / "p/data", "changed"); },
       "p/data"},
  };
  return all;
}

class KilledMount : public ::testing::TestWithParam<std::size_t> {
 protected:
  ~KilledMount() override {
    // A mount process stuck in the kernel ends once its connection is
    // aborted, which frees whatever waits on it; then nothing is left.
    if (mounter > 0) {
      ::kill(mounter, SIGKILL);
      if (!reaped_within(mounter, 3s)) {
        korvel_linux::session::detach_stale(mnt);
        if (!reaped_within(mounter, 20s)) ADD_FAILURE() << "the mount process " << mounter << " never ended";
      }
    }
    pause.open();
    if (waiter > 0) {
      ::kill(waiter, SIGKILL);
      if (!reaped_within(waiter, 20s)) ADD_FAILURE() << "the waiting process " << waiter << " never ended";
    }
    if (is_mounted(mnt)) korvel_linux::session::detach_stale(mnt);
    if (is_mounted(mnt)) {
      ADD_FAILURE() << "the mount outlived the test";
      (void)korvel_linux::session::fusermount("-uz", mnt);
    }
    server.reset();
    for (int fd : {to_mounter, from_mounter})
      if (fd >= 0) ::close(fd);
  }

  TempDir dir;
  fs::path mnt = dir / "mnt";
  std::unique_ptr<QuorvantaServer> server;
  Pause pause;
  pid_t mounter = -1;
  pid_t waiter = -1;  // the process whose request the mount holds
  int to_mounter = -1;
  int from_mounter = -1;
};

TEST_P(KilledMount, LeavesNoProcessOrMountHanging) {
  const Case& c = cases()[GetParam()];
  fs::create_directories(mnt);
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "server");
  c.seed(dir / "server");

  // Forked before this process starts any thread (the server's come after),
  // so the child may go on to build a whole mount of its own.
  std::error_code ec;
  const auto threads = std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator());
  ASSERT_EQ(threads, 1) << "the test process must still be single-threaded when it forks the mount";
  int down[2], up[2];
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  mounter = ::fork();
  ASSERT_GE(mounter, 0) << std::strerror(errno);
  if (mounter == 0) {
    ::close(down[1]);
    ::close(up[0]);
    serve_mount(dir / "data", mnt, korvel_core::path::RelPath(c.watched), down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_mounter = down[1];
  from_mounter = up[0];

  QuorvantaServer::Options options;
  options.root = dir / "server";
  server = std::make_unique<QuorvantaServer>(options);
  const int port = server->port();
  ASSERT_EQ(::write(to_mounter, &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_EQ(next_byte(from_mounter, 30s), ready) << "the mount process did not mount";
  ASSERT_TRUE(eventually([&] { return server->open_streams() > 0; })) << "the mount follows the server's changes";

  struct stat st {};
  for (const char* rel : c.known) ASSERT_EQ(::stat((mnt / rel).c_str(), &st), 0) << rel;

  server->inject(c.method, c.api, c.hold(pause));
  const std::string first = (mnt / c.first).string(), second = (mnt / c.second).string();
  waiter = ::fork();
  ASSERT_GE(waiter, 0) << std::strerror(errno);
  if (waiter == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::_exit(c.act(first.c_str(), second.c_str()));
  }
  ASSERT_TRUE(pause.wait_reached()) << "the request's work reached the server";
  ASSERT_TRUE(eventually([&] { return kernel_stack(waiter).find(c.waits_in) != std::string::npos; }, 5s))
      << "the process waits in the mount (" << c.waits_in << "):\n"
      << kernel_stack(waiter);

  c.change(dir / "server");
  ASSERT_EQ(next_byte(from_mounter, 30s), changed) << "the change reached the mount's notifier";
  // Time for the notifier to act on it, and to get stuck if it sends.
  std::vector<std::string> stuck;
  eventually([&] { return !(stuck = stuck_notices(mounter)).empty(); }, 1s);
  for (const auto& s : stuck) ADD_FAILURE() << "a kernel notice of the mount process waits on a lock:" << s;

  ASSERT_EQ(::kill(mounter, SIGKILL), 0);
  const auto status = reaped_within(mounter, 5s);
  ASSERT_TRUE(status) << "the killed mount process did not end; its notices stuck in the kernel:\n"
                      << ::testing::PrintToString(stuck_notices(mounter));
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

  // Its device closed with it: the connection ended, the request failed
  // instead of waiting for ever, and the mount left behind goes.
  const auto ended = reaped_within(waiter, 5s);
  ASSERT_TRUE(ended) << "the request still waits in the mount:\n" << kernel_stack(waiter);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0) << "the request cannot have succeeded";
  korvel_linux::session::detach_stale(mnt);
  EXPECT_FALSE(is_mounted(mnt));
}

INSTANTIATE_TEST_SUITE_P(Requests, KilledMount, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return korvel_test::case_name(cases()[info.param].name);
                         });

}  // namespace
}  // namespace korvel_test
