// The mounted session in-process: connect over a test server and a real
// mount, the dead mount a killed instance leaves that connect must clear,
// and the two kinds of disconnect, with what each does to local work that
// has not reached the server yet.

#include "korvel_linux/session/session.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/config.hpp"
#include "korvel_core/log.hpp"
#include "support/dead_mount.hpp"
#include "support/eventually.hpp"
#include "support/quorvanta_server.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_core::log::Capture;
using korvel_core::log::Level;
using korvel_linux::session::Session;

std::optional<std::string> content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "quorvanta" mounts stacked at the folder.
int mounts_at(const fs::path& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string source, target, rest;
  int n = 0;
  while (in >> source >> target && std::getline(in, rest))
    if (source == "quorvanta" && target == dir.string()) ++n;
  return n;
}

bool is_mount(const fs::path& dir) { return mounts_at(dir) > 0; }

class MountedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served);
    korvel_test::QuorvantaServer::Options options;
    options.root = served;
    server = std::make_unique<korvel_test::QuorvantaServer>(options);
  }
  void TearDown() override {
    // A test that failed halfway leaves no mount behind.
    session.reset();
    for (int i = 0; i < 4 && is_mount(mount); ++i) ::umount2(mount.c_str(), MNT_DETACH);
  }

  Session connect() {
    auto s = korvel_linux::session::connect(runtime.handle(), server->url(), "test-token", mount, data);
    EXPECT_TRUE(s) << (s ? std::string() : s.error().to_string());
    return std::move(*s);
  }

  korvel_core::async::runtime::Runtime runtime;
  korvel_test::TempDir dir;
  fs::path served = dir.path() / "served";
  fs::path data = dir.path() / "data";
  fs::path mount = dir.path() / "mnt";
  std::unique_ptr<korvel_test::QuorvantaServer> server;
  std::optional<Session> session;
};

TEST_F(MountedSession, ConnectRemembersTheSessionAndMounts) {
  korvel_test::write_file(served / "a.txt", "A");
  Capture capture;
  session = connect();
  EXPECT_TRUE(is_mount(mount));
  EXPECT_EQ(content(mount / "a.txt"), "A");
  EXPECT_EQ(korvel_core::config::load(data), (korvel_core::config::Session{server->url(), "test-token", false}));
  EXPECT_TRUE(capture.contains(Level::Info, "mounted " + mount.string()));

  Capture after;
  korvel_linux::session::disconnect(runtime.handle(), std::move(*session), data, false);
  session.reset();
  EXPECT_FALSE(is_mount(mount));
  EXPECT_TRUE(after.contains(Level::Info, "unmounting"));
  EXPECT_EQ(korvel_core::config::load(data).token, "test-token");  // an ordinary disconnect keeps the sign-in
}

TEST_F(MountedSession, ConnectFailuresComeBackAsErrors) {
  // An address the builder rejects: nothing is remembered.
  auto bad = korvel_linux::session::connect(runtime.handle(), "https://", "t", mount, data);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "https:// is not a valid server address: empty host");
  EXPECT_FALSE(fs::exists(data / "korvel.toml"));
  // A mount point that cannot be made: the error names it.
  korvel_test::write_file(dir.path() / "file", "x");
  for (const fs::path& point : {dir.path() / "file" / "m", dir.path() / "file"}) {
    auto blocked = korvel_linux::session::connect(runtime.handle(), server->url(), "test-token", point, data);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().to_string(), point.string() + ": Not a directory (os error 20)");
  }
}

// The server checks a sign-in before it is saved or mounted. Only the saved
// session, which it took before, still mounts what is stored here while the
// server does not answer; a token it refuses never does.
TEST_F(MountedSession, TheServerChecksTheSignInBeforeItIsSavedOrMounted) {
  const std::string down = "http://127.0.0.1:1";  // nothing listens there
  struct Case {
    const char* name;
    std::string server;
    std::string token;
    std::optional<std::string> saved;  // the token of the saved session for this server
    std::string failed;                // the error's beginning; empty: mounted
  };
  const std::string refused = server->url() + " refused the sign-in: permission denied";
  const std::string unreached = down + " cannot be reached: ";
  const Case cases[] = {
      {"a refused token", server->url(), "wrong", std::nullopt, refused},
      {"a refused token that was saved", server->url(), "wrong", "wrong", refused},
      {"a server that does not answer", down, "t", std::nullopt, unreached},
      {"a server that does not answer, another token saved", down, "t", "old", unreached},
      {"the saved session, its server silent", down, "t", "t", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / ("data" + std::to_string(++n));
    std::optional<korvel_core::config::Session> before;
    if (c.saved) {
      before = korvel_core::config::Session{c.server, *c.saved, false};
      korvel_core::config::update(folder, before);
    }
    Capture capture;
    auto connected = korvel_linux::session::connect(runtime.handle(), c.server, c.token, mount, folder);
    if (!c.failed.empty()) {
      ASSERT_FALSE(connected);
      EXPECT_TRUE(connected.error().to_string().starts_with(c.failed)) << connected.error().to_string();
      EXPECT_FALSE(is_mount(mount));
      // Whatever was saved stays as it was; nothing new is.
      EXPECT_EQ(korvel_core::config::load(folder), before.value_or(korvel_core::config::Session{}));
      continue;
    }
    ASSERT_TRUE(connected) << connected.error().to_string();
    session = std::move(*connected);
    EXPECT_TRUE(is_mount(mount));
    bool offline = false;
    for (const auto& r : capture.records())
      offline = offline || (r.level == Level::Warn && r.message.starts_with(down + " cannot be reached: ") &&
                            r.message.ends_with("; working offline with what is stored here"));
    EXPECT_TRUE(offline);
    korvel_linux::session::disconnect(runtime.handle(), std::move(*session), folder, false, 2s);
    session.reset();
    EXPECT_FALSE(is_mount(mount));
  }
}

TEST_F(MountedSession, SigningOutSendsWhatItCanBeforeWipingTheLocalState) {
  session = connect();
  korvel_test::write_file(mount / "draft.txt", "not lost");
  Capture capture;
  korvel_linux::session::disconnect(runtime.handle(), std::move(*session), data, true);
  session.reset();
  EXPECT_EQ(content(served / "draft.txt"), "not lost");
  EXPECT_FALSE(is_mount(mount));
  const auto saved = korvel_core::config::load(data);
  EXPECT_EQ(saved.url, server->url());
  EXPECT_EQ(saved.token, "");
  EXPECT_TRUE(fs::is_empty(data / "cache"));
  for (const auto& r : capture.records()) EXPECT_NE(r.level, Level::Warn) << r.message;
}

TEST_F(MountedSession, SigningOutWithTheServerDownSaysHowManyEditsAreDropped) {
  session = connect();
  // The root's listing is known before the server goes, so the new files can
  // be made without it.
  EXPECT_TRUE(fs::is_empty(mount));
  server->stop();
  korvel_test::write_file(mount / "one.txt", "1");
  korvel_test::write_file(mount / "two.txt", "2");
  Capture capture;
  const auto start = std::chrono::steady_clock::now();
  korvel_linux::session::disconnect(runtime.handle(), std::move(*session), data, true, 2s);
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(capture.contains(Level::Warn, "signing out drops 2 unsent local edits"));
  EXPECT_FALSE(is_mount(mount));
  EXPECT_EQ(korvel_core::config::load(data).token, "");
  EXPECT_FALSE(fs::exists(served / "one.txt"));
}

// A data folder is the server's it was first used for: another is refused,
// and may use it once a sign-out has wiped the folder's state; an ordinary
// disconnect keeps it.
TEST_F(MountedSession, AnotherServerMayUseTheDataFolderOnlyOnceASignOutFreedIt) {
  const fs::path served_two = dir.path() / "served two";
  fs::create_directories(served_two);
  korvel_test::write_file(served_two / "theirs.txt", "two");
  korvel_test::QuorvantaServer two(korvel_test::QuorvantaServer::Options{.root = served_two});
  const std::string taken =
      data.string() + " holds the local state of " + server->url() + ", not of " + two.url();

  session = connect();
  korvel_linux::session::disconnect(runtime.handle(), std::move(*session), data, false);
  session.reset();
  auto refused = korvel_linux::session::connect(runtime.handle(), two.url(), "test-token", mount, data);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(taken + "; ")) << refused.error().to_string();
  EXPECT_FALSE(is_mount(mount));

  session = connect();
  korvel_linux::session::disconnect(runtime.handle(), std::move(*session), data, true);
  session.reset();
  auto freed = korvel_linux::session::connect(runtime.handle(), two.url(), "test-token", mount, data);
  ASSERT_TRUE(freed) << freed.error().to_string();
  session = std::move(*freed);
  EXPECT_EQ(content(mount / "theirs.txt"), "two");
  korvel_linux::session::disconnect(runtime.handle(), std::move(*session), data, false);
  session.reset();
  auto back = korvel_linux::session::connect(runtime.handle(), server->url(), "test-token", mount, data);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().to_string().starts_with(data.string() + " holds the local state of " + two.url()))
      << back.error().to_string();
}

// A killed instance's mount at the mount point, its root still in the
// kernel's attribute cache: the next connect must see past the cache, free
// whatever waits inside the dead mount and leave exactly one live mount.
struct Leftover {
  const char* name;
  // Someone else still holds the FUSE device, so the kernel never ends the
  // connection: a request to it waits until the connection is aborted.
  bool device_kept;
};

void PrintTo(const Leftover& leftover, std::ostream* os) { *os << leftover.name; }

class StaleMount : public ::testing::TestWithParam<Leftover> {
 protected:
  void SetUp() override {
    fs::create_directories(served);
    fs::create_directories(mount);
    control_was_mounted = control_mounted();
  }
  void TearDown() override {
    session.reset();
    for (int i = 0; i < 4 && is_mount(mount); ++i) ::umount2(mount.c_str(), MNT_DETACH);
    // The control file system goes again when the test brought it.
    if (!control_was_mounted && control_mounted()) ::umount2(control, MNT_DETACH);
  }

  static bool control_mounted() {
    std::ifstream in("/proc/self/mounts");
    std::string source, target, type, rest;
    while (in >> source >> target >> type && std::getline(in, rest))
      if (target == control && type == "fusectl") return true;
    return false;
  }

  static constexpr const char* control = "/sys/fs/fuse/connections";
  korvel_test::TempDir dir;
  fs::path served = dir.path() / "served";
  fs::path data = dir.path() / "data";
  fs::path mount = dir.path() / "mnt";
  bool control_was_mounted = false;
  // Made only after the dead mount's processes are forked, so that they are
  // forked from a process with a single thread.
  std::unique_ptr<korvel_core::async::runtime::Runtime> runtime;
  std::unique_ptr<korvel_test::QuorvantaServer> server;
  std::optional<Session> session;
};

TEST_P(StaleMount, ConnectDetachesTheDeadMountThoughTheKernelStillCachesItsRoot) {
  korvel_test::write_file(served / "a.txt", "A");
  korvel_test::DeadMount dead(mount, GetParam().device_kept);
  ASSERT_TRUE(dead.serving());
  struct stat st {};
  ASSERT_EQ(::stat(mount.c_str(), &st), 0);
  dead.kill();
  // The stat is answered from the cache though nothing serves the mount.
  ASSERT_EQ(::stat(mount.c_str(), &st), 0);
  std::optional<korvel_test::Prober> stuck;
  if (GetParam().device_kept) {
    stuck.emplace(mount);
    ASSERT_TRUE(korvel_test::eventually([&] { return stuck->waiting_on_fuse(); }));
  }

  korvel_test::QuorvantaServer::Options options;
  options.root = served;
  server = std::make_unique<korvel_test::QuorvantaServer>(options);
  runtime = std::make_unique<korvel_core::async::runtime::Runtime>();
  Capture capture;
  auto connected = korvel_linux::session::connect(runtime->handle(), server->url(), "test-token", mount, data);
  ASSERT_TRUE(connected) << connected.error().to_string();
  session = std::move(*connected);
  EXPECT_TRUE(capture.contains(Level::Warn, "stale mount at " + mount.string() + ", detaching"));
  EXPECT_EQ(mounts_at(mount), 1);
  EXPECT_EQ(content(mount / "a.txt"), "A");
  if (stuck) {
    // Freed by the abort rather than left waiting for good.
    const int code = stuck->ended_with(30s);
    EXPECT_TRUE(code == ECONNABORTED || code == ENOTCONN) << code;
  }

  korvel_linux::session::disconnect(runtime->handle(), std::move(*session), data, false);
  session.reset();
  EXPECT_EQ(mounts_at(mount), 0);
  struct statfs plain {};
  EXPECT_EQ(::statfs(mount.c_str(), &plain), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, StaleMount,
                         ::testing::Values(Leftover{"ConnectionEnded", false}, Leftover{"DeviceKept", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
