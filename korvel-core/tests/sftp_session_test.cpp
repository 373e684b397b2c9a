// The backend's one shared session against a real server: made once and
// shared, made again after the connection has ended, and failed rather than
// hung when the server stops answering. Plus the whole road from an address,
// run as the test user whose key folder the password database names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "korvel_core/remote/remote.hpp"
#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "support/print_error.hpp"
#include "support/run.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/test_user.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using korvel_core::remote::error::Error;
using korvel_core::remote::sftp::Address;
using korvel_core::remote::sftp::Client;
using korvel_core::remote::sftp::Clocks;
using korvel_core::remote::sftp::Sftp;
using korvel_test::run;
using korvel_test::Sshd;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const accepted = "Accepted publickey for";

Sftp backend(const Sshd& server, const fs::path& ssh_dir, Clocks clocks = {}) {
  return Sftp(Address{server.host(), server.port(), korvel_test::login_name(), ""}, ssh_dir, false, clocks);
}

bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (!check()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Runs a task on a pool; the result comes wrapped, since use_future wants a
// default-constructible value.
template <typename T>
std::future<std::optional<T>> spawn(asio::thread_pool& pool, asio::awaitable<T> task) {
  return asio::co_spawn(
      pool,
      [t = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); },
      asio::use_future);
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(Session, ProbeConnectsOnceAndAnswersSftp) {
  Sshd server;
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  // The base folder need not exist: the probe names no path.
  Sftp sftp(Address{server.host(), server.port(), korvel_test::login_name(), "no/such/folder"}, home / ".ssh", false);
  EXPECT_EQ(server.count_in_log(accepted), 0);
  auto first = run(sftp.probe());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, "sftp");
  auto second = run(sftp.probe());
  ASSERT_TRUE(second);
  EXPECT_EQ(server.count_in_log(accepted), 1);
  EXPECT_EQ(run(sftp.session()).value(), run(sftp.session()).value());
}

TEST(Session, TwoFirstCallsAtOnceMakeOneConnection) {
  Sshd server;
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  const Sftp sftp = backend(server, home / ".ssh");
  asio::thread_pool pool(4);
  std::vector<std::future<std::optional<korvel_core::Expected<std::shared_ptr<Client>, Error>>>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(spawn(pool, sftp.session()));
  std::shared_ptr<Client> first;
  for (auto& c : calls) {
    auto got = *c.get();
    ASSERT_TRUE(got) << got.error().to_string();
    if (!first) first = *got;
    EXPECT_EQ(*got, first);
  }
  pool.join();
  EXPECT_EQ(server.count_in_log(accepted), 1) << server.log();
}

TEST(Session, AFailedConnectIsTriedAgainByTheNextCall) {
  Sshd server;
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  const auto known = korvel_test::read_file(home / ".ssh" / "known_hosts");
  fs::remove(home / ".ssh" / "known_hosts");
  const Sftp sftp = backend(server, home / ".ssh");
  EXPECT_EQ(run(sftp.session()).error(), Error::unknown_host_key());
  korvel_test::write_file(home / ".ssh" / "known_hosts", known);
  EXPECT_TRUE(run(sftp.session()));
}

TEST(Session, AKilledConnectionIsReplacedByTheNextCall) {
  Sshd server;
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  const Sftp sftp = backend(server, home / ".ssh");
  auto old = run(sftp.session());
  ASSERT_TRUE(old);
  server.kill_connections();
  ASSERT_TRUE(eventually([&] { return (*old)->closed(); }));
  // A session held from before fails on its own...
  auto stale = run((*old)->stat("."));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string().rfind("api error: sftp: ", 0), 0u) << stale.error().to_string();
  // ...and the next call connects anew.
  auto fresh = run(sftp.session());
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_NE(*fresh, *old);
  EXPECT_TRUE(run((*fresh)->stat(".")));
  EXPECT_EQ(server.count_in_log(accepted), 2);
}

// The server (every process serving the connection) stops: keepalives go
// unanswered, and once the server has been silent for (count + 1) intervals
// every pending request fails and the connection closes.
TEST(Session, AStoppedServerFailsPendingRequestsWithinTheLimits) {
  Sshd server;
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  const Clocks clocks{.keepalive_interval = 500ms, .keepalive_count_max = 3};
  const Sftp sftp = backend(server, home / ".ssh", clocks);
  auto session = run(sftp.session());
  ASSERT_TRUE(session);
  ASSERT_TRUE(run((*session)->stat(".")));

  server.stop_connections();
  const auto began = Clock::now();
  asio::thread_pool pool(2);
  std::vector<std::future<std::optional<korvel_core::Expected<korvel_core::remote::sftp::packets::Attrs, Error>>>>
      pending;
  for (int i = 0; i < 3; ++i) pending.push_back(spawn(pool, (*session)->stat(".")));
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_for(60s), std::future_status::ready) << "a request hangs on a stopped server";
    auto got = *p.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::from_sftp("no answer from the server for 2 s"));
  }
  // Not before the server has been silent for the whole limit (measured from
  // its last packet, a little before `began`).
  EXPECT_GE(Clock::now() - began, 1500ms);
  EXPECT_TRUE((*session)->closed());
  pool.join();

  server.continue_connections();
  auto fresh = run(sftp.session());
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_NE(*fresh, *session);
  EXPECT_TRUE(run((*fresh)->stat(".")));
}

// The SSH side keeps answering, the SFTP server does not: the answer clock
// ends the connection.
TEST(Session, AStoppedSftpServerFailsPendingRequests) {
  Sshd server;
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  const Clocks clocks{.keepalive_interval = 300ms, .keepalive_count_max = 3, .answer = 2s};
  const Sftp sftp = backend(server, home / ".ssh", clocks);
  auto session = run(sftp.session());
  ASSERT_TRUE(session);
  int stopped = 0;
  for (pid_t p : server.connection_processes())
    if (comm(p) == "sftp-server") {
      server.stop_process(p);
      ++stopped;
    }
  ASSERT_EQ(stopped, 1);
  auto got = run((*session)->stat("."));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::from_sftp("no answer from the SFTP server for 2 s"));
  EXPECT_TRUE((*session)->closed());
  // Keepalives were sent and answered meanwhile.
  EXPECT_GE(server.count_in_log("keepalive@openssh.com"), 1) << server.log();
}

TEST(Session, KeepalivesKeepAnIdleConnectionOpen) {
  Sshd server;
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  // Silent for 600 ms would end it; it stays idle for far longer.
  const Clocks clocks{.keepalive_interval = 200ms, .keepalive_count_max = 2};
  const Sftp sftp = backend(server, home / ".ssh", clocks);
  auto session = run(sftp.session());
  ASSERT_TRUE(session);
  ASSERT_TRUE(server.wait_for_log("keepalive@openssh.com", 8)) << server.log();
  EXPECT_FALSE((*session)->closed());
  EXPECT_TRUE(run((*session)->stat(".")));
  EXPECT_EQ(run(sftp.session()).value(), *session);
  EXPECT_EQ(server.count_in_log(accepted), 1);
}

TEST(Session, AnIdleConnectionEndsAfterTheInactivityLimit) {
  Sshd server;
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  const Clocks clocks{.keepalive_interval = 30s, .inactivity = 500ms};
  const Sftp sftp = backend(server, home / ".ssh", clocks);
  auto session = run(sftp.session());
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return (*session)->closed(); }));
  auto fresh = run(sftp.session());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *session);
}

// From the address on, in a child running as the test user: the key folder
// is the one the password database gives that user. The child has a terminal
// of its own, and a passphrase-protected PEM key comes first: nothing may be
// asked on that terminal.
TEST(Session, FromAnAddressAsTheTestUser) {
  auto user = korvel_test::test_user();
  if (!user) GTEST_SKIP() << "needs the test user";
  Sshd server;
  korvel_test::TestUserKeys keys(*user);
  const auto dir = keys.dir();
  korvel_test::make_key(dir / "id_ed25519", "ed25519", "secret");
  server.authorize(korvel_test::make_key(dir / "id_ecdsa", "ecdsa", "secret", true));
  server.authorize(korvel_test::make_key(dir / "id_rsa", "rsa"));
  korvel_test::write_file(dir / "known_hosts", server.known_hosts_line() + "\n");
  keys.hand_over();

  const std::string address =
      "sftp://" + user->name + "@" + server.host() + ":" + std::to_string(server.port()) + "/~/";
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new session with the pty as its controlling terminal.
    if (::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(3);
    ::setenv("HOME", "/nonexistent", 1);
    auto remote = korvel_core::remote::RemoteBuilder(address, "", false).build();
    if (!remote) ::_exit(4);
    auto answer = run(remote->probe());
    ::_exit(answer && *answer == "sftp" ? 0 : 5);
  }
  std::string terminal;
  int status = -1;
  const auto until = Clock::now() + 60s;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) terminal.append(buf, static_cast<std::size_t>(n));
    }
    if (::waitpid(child, &status, WNOHANG) == child) break;
    if (Clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child hangs; its terminal shows: " << terminal;
      break;
    }
  }
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << terminal << "\n" << server.log();
  EXPECT_EQ(terminal.find("pass"), std::string::npos) << terminal;
  EXPECT_EQ(server.count_in_log("Accepted publickey for " + user->name), 1) << server.log();
  EXPECT_NE(server.log().find("ssh2: RSA"), std::string::npos);
}

}  // namespace
