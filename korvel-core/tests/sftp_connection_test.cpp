// Making a connection against a real OpenSSH server: the host-key check
// (before any sign-in attempt), public-key sign-in with the key files in
// their order, and the "sftp" subsystem. The client's key folder is a
// temporary folder; the server's log shows what reached it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "korvel_core/remote/sftp/client.hpp"
#include "support/print_error.hpp"
#include "support/run.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_core::remote::error::Error;
using korvel_core::remote::sftp::Client;
using korvel_core::remote::sftp::Target;
using korvel_test::run;
using korvel_test::Sshd;
using korvel_test::SshdOptions;

// Builds a Target for the fixture's server. The user defaults to korvel_test::login_name(). The
// trailing false leaves the insecure setting off, so the host-key check applies unless a test sets
// target.insecure itself.
Target target_for(const Sshd& server, std::optional<fs::path> ssh_dir, std::string user = korvel_test::login_name()) {
  return Target{server.host(), server.port(), std::move(user), std::move(ssh_dir), false};
}

// Drives Client::connect to completion through the run helper. Each test therefore gets either a
// connected client or the Error that stopped the connection. The Target is moved in, so callers
// pass a copy or a temporary.
korvel_core::Expected<std::shared_ptr<Client>, Error> connect(Target target) {
  return run(Client::connect(std::move(target)));
}

// Waits until the server has logged the end of the connection, so that
// the log is complete for it.
void wait_for_end(const Sshd& server) {
  // 1500 polls of 20 ms give the server about 30 seconds to log one of the three closing phrases.
  // Reading the log any earlier could miss lines the server writes after the client has given up.
  for (int i = 0; i < 1500; ++i) {
    const auto log = server.log();
    if (log.find("Disconnected from") != std::string::npos || log.find("Connection closed by") != std::string::npos ||
        log.find("Connection reset by") != std::string::npos)
      return;
    usleep(20'000);
  }
  // Reached only when none of the closing phrases appeared in time. The full log is attached so
  // the failure shows how far the server got.
  ADD_FAILURE() << "the server did not log the end of the connection:\n" << server.log();
}

// Files opened in a folder while it lives.
class OpenWatch {
 public:
  // The descriptor is non-blocking, so opened() can drain whatever events are queued and stop when
  // read has nothing left, instead of waiting. Only IN_OPEN on the watched folder is asked for.
  explicit OpenWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  // Drains every queued event into names_. names_ keeps growing across calls, so a later call also
  // returns names from earlier ones. The loop ends when read returns 0 or -1, which includes the
  // case of an empty queue on this non-blocking descriptor.
  std::set<std::string> opened() {
    // The buffer is aligned for inotify_event so the reinterpret_cast below reads each header at a
    // proper alignment.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // An event about the watched folder itself has len 0 and no name. Only opens of entries
        // inside the folder are recorded.
        if (e->len) names_.insert(e->name);
        // Each record is a fixed header followed by len name bytes. The next event therefore
        // starts sizeof(inotify_event) + len bytes further on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::set<std::string> names_;
};

// Made once so every case can compare a refusal by equality and by its display text.
const Error unknown_key = Error::unknown_host_key();
const Error changed_key = Error::changed_host_key();

// A refusal tells a key known_hosts does not list from one that differs from
// the key it lists, which may mean that someone is in between.
TEST(HostKey, AcceptsOnlyAServerThatKnownHostsListsWithItsKey) {
  struct Case {
    const char* name;
    std::vector<std::string> host_keys;
    // known_hosts for the server; none: no file at all.
    std::function<std::optional<std::string>(const Sshd&, const fs::path&)> file;
    bool insecure;
    // None: accepted.
    std::optional<Error> refusal;
  };
  // Makes a fresh ed25519 key in the given folder and cuts its public line at the last space,
  // dropping the final field. What remains can follow a host pattern in known_hosts.
  const auto other_key = [](const fs::path& dir) {
    const auto other = korvel_test::make_key(dir / "other", "ed25519");
    return other.substr(0, other.rfind(' '));
  };
  const auto line = [](const Sshd& s) { return s.known_hosts_line("ed25519"); };
  const Case cases[] = {
      {"plain", {"ed25519"}, [&](const Sshd& s, const fs::path&) { return line(s) + "\n"; }, false, std::nullopt},
      {"with a comment", {"ed25519"}, [&](const Sshd& s, const fs::path&) { return line(s) + " host key\n"; }, false,
       std::nullopt},
      {"hashed",
       {"ed25519"},
       [&](const Sshd& s, const fs::path& dir) -> std::optional<std::string> {
         // The comment line gives ssh-keygen -H a file mixing comments and entries. The file is
         // hashed in place, and the check after it makes sure the address no longer appears in
         // clear, so the case really exercises hashed names.
         korvel_test::write_file(dir / "plain", "# hashed below\n" + line(s) + "\n");
         korvel_test::run_program({"/usr/bin/ssh-keygen", "-q", "-H", "-f", (dir / "plain").string()});
         auto text = korvel_test::read_file(dir / "plain");
         EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
         return text;
       },
       false, std::nullopt},
      {"the bare name, which stands for port 22",
       {"ed25519"},
       [&](const Sshd& s, const fs::path&) { return "127.0.0.1 " + s.host_key("ed25519") + "\n"; }, false,
       unknown_key},
      {"a wrong key listed too",
       {"ed25519"},
       [&](const Sshd& s, const fs::path& dir) {
         // Lists the right key, then a freshly made other key under the same [host]:port name. The
         // expected changed_key shows that one mismatching entry outweighs a matching one.
         return line(s) + "\n[127.0.0.1]:" + std::to_string(s.port()) + " " + other_key(dir) + "\n";
       },
       false, changed_key},
      {"another key of the type listed in its place",
       {"ed25519"},
       [&](const Sshd& s, const fs::path& dir) {
         return "[127.0.0.1]:" + std::to_string(s.port()) + " " + other_key(dir) + "\n";
       },
       false, changed_key},
      {"a marker line",
       {"ed25519"},
       [&](const Sshd& s, const fs::path&) { return "@cert-authority " + line(s) + "\n"; }, false, unknown_key},
      {"another key type only",
       {"ed25519", "ecdsa"},
       [&](const Sshd& s, const fs::path&) { return s.known_hosts_line("ecdsa") + "\n"; }, false, unknown_key},
      {"no file", {"ed25519"}, [](const Sshd&, const fs::path&) { return std::nullopt; }, false, unknown_key},
      {"insecure without a file", {"ed25519"}, [](const Sshd&, const fs::path&) { return std::nullopt; }, true,
       std::nullopt},
  };
  // Each case gets its own server and temporary home, so no log or known_hosts file carries over
  // from an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sshd server(SshdOptions{.host_keys = c.host_keys});
    korvel_test::TempDir home;
    const auto ssh_dir = home / ".ssh";
    server.prepare_client(ssh_dir);
    // The prepared known_hosts is removed so that only what the case writes is present. A nullopt
    // from c.file leaves no file at all.
    fs::remove(ssh_dir / "known_hosts");
    if (auto text = c.file(server, home.path())) korvel_test::write_file(ssh_dir / "known_hosts", *text);
    auto target = target_for(server, ssh_dir);
    target.insecure = c.insecure;
    auto client = connect(target);
    if (!c.refusal) {
      EXPECT_TRUE(client) << client.error().to_string();
      // An accepted host leads to exactly one publickey sign-in in the log.
      EXPECT_EQ(server.count_in_log("Accepted publickey for"), 1) << server.log();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error(), *c.refusal) << client.error().debug();
      // The two refusals have different display texts, so the user can tell an unlisted server
      // from one whose key changed.
      EXPECT_EQ(client.error().to_string(), c.refusal == changed_key ? "api error: ssh: Server key changed"
                                                                     : "api error: ssh: Unknown server key");
      // The log is only complete once the server has recorded the end of the connection. Zero
      // userauth-request lines then show that the refusal happened before the client sent any user
      // name or key.
      wait_for_end(server);
      EXPECT_EQ(server.count_in_log("userauth-request"), 0) << server.log();
    }
  }
}

// OpenSSH writes an IPv6 server as "[::1]:PORT" (and "::1" on port 22); the
// address holds "[::1]".
TEST(HostKey, FindsAnIpv6ServerUnderTheNameOpenSshWrites) {
  // The server listens on the IPv6 loopback. The check that follows makes sure the fixture's
  // known_hosts line uses the bracketed form, because its port is not 22.
  Sshd server(SshdOptions{.listen = "::1"});
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  EXPECT_EQ(server.known_hosts_line().substr(0, 6), "[::1]:");
  auto client = connect(target_for(server, home / ".ssh"));
  EXPECT_TRUE(client) << client.error().to_string();
}

TEST(SignIn, OffersTheKeyFilesInOrderUntilOneIsAccepted) {
  Sshd server;
  korvel_test::TempDir home;
  const auto dir = home / ".ssh";
  server.prepare_client(dir);
  // id_ed25519 exists but is not authorized; id_ecdsa is; id_rsa would be.
  fs::remove(dir / "id_ed25519");
  korvel_test::make_key(dir / "id_ed25519", "ed25519");
  server.authorize(korvel_test::make_key(dir / "id_ecdsa", "ecdsa"));
  server.authorize(korvel_test::make_key(dir / "id_rsa", "rsa"));
  // The watch starts only after make_key has written all three files. Only the client's own opens
  // are recorded.
  OpenWatch watch(dir);
  auto client = connect(target_for(server, dir));
  ASSERT_TRUE(client) << client.error().to_string();
  // Two publickey attempts are expected: id_ed25519 is refused and id_ecdsa is accepted. id_rsa,
  // though authorized, is never opened, so the client stops reading key files once one is
  // accepted.
  EXPECT_EQ(server.count_in_log("method publickey"), 2) << server.log();
  EXPECT_EQ(server.count_in_log("Accepted publickey for " + korvel_test::login_name() + " from 127.0.0.1"), 1);
  EXPECT_NE(server.log().find("ssh2: ECDSA"), std::string::npos) << server.log();
  const auto opened = watch.opened();
  EXPECT_TRUE(opened.count("id_ed25519"));
  EXPECT_TRUE(opened.count("id_ecdsa"));
  EXPECT_FALSE(opened.count("id_rsa")) << "a key after the accepted one was read";
}

TEST(SignIn, SkipsKeysThatNeedAPassphrase) {
  Sshd server;
  korvel_test::TempDir home;
  const auto dir = home / ".ssh";
  server.prepare_client(dir);
  fs::remove(dir / "id_ed25519");
  // Both encodings: OpenSSH's own and PEM (which OpenSSL would otherwise
  // unlock by asking on the terminal).
  server.authorize(korvel_test::make_key(dir / "id_ed25519", "ed25519", "secret"));
  // The extra true argument asks for the PEM encoding mentioned above.
  server.authorize(korvel_test::make_key(dir / "id_ecdsa", "ecdsa", "secret", true));
  server.authorize(korvel_test::make_key(dir / "id_rsa", "rsa"));
  auto client = connect(target_for(server, dir));
  ASSERT_TRUE(client) << client.error().to_string();
  // A single attempt shows that both encrypted keys were skipped without being offered, and that
  // id_rsa was the one accepted.
  EXPECT_EQ(server.count_in_log("method publickey"), 1) << server.log();
  EXPECT_NE(server.log().find("ssh2: RSA"), std::string::npos) << server.log();
}

TEST(SignIn, SignsAnRsaKeyWithSha2) {
  Sshd server;
  korvel_test::TempDir home;
  const auto dir = home / ".ssh";
  server.prepare_client(dir);
  // Removing id_ed25519 leaves id_rsa as the only key file, so any successful sign-in is an RSA
  // one.
  fs::remove(dir / "id_ed25519");
  server.authorize(korvel_test::make_key(dir / "id_rsa", "rsa"));
  auto client = connect(target_for(server, dir));
  ASSERT_TRUE(client) << client.error().to_string();
  // OpenSSH 9 accepts no SHA-1 signatures: a sign-in at all shows SHA-2.
  EXPECT_NE(server.log().find("ssh2: RSA"), std::string::npos) << server.log();
}

TEST(SignIn, FailsWithNotAuthenticatedWhenNoKeyIsAccepted) {
  struct Case {
    const char* name;
    std::function<void(const Sshd&, const fs::path&)> keys;
    std::string user;
    int attempts;
  };
  // attempts is the number of publickey requests the server must log. With two unauthorized keys
  // it is 2, with no key files it is 0, and with an empty user name it is 1.
  const Case cases[] = {
      {"no authorized key",
       [](const Sshd&, const fs::path& dir) {
         korvel_test::make_key(dir / "id_ed25519", "ed25519");
         korvel_test::make_key(dir / "id_rsa", "rsa");
       },
       korvel_test::login_name(), 2},
      {"no key files", [](const Sshd&, const fs::path&) {}, korvel_test::login_name(), 0},
      {"an address without a user",
       [](const Sshd& s, const fs::path& dir) { s.authorize(korvel_test::make_key(dir / "id_ed25519", "ed25519")); },
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sshd server;
    korvel_test::TempDir home;
    const auto dir = home / ".ssh";
    server.prepare_client(dir);
    // Every case starts with the prepared id_ed25519 removed, so only the keys c.keys writes are
    // present.
    fs::remove(dir / "id_ed25519");
    c.keys(server, dir);
    auto client = connect(target_for(server, dir, c.user));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), Error(korvel_core::remote::error::NotAuthenticated{}));
    wait_for_end(server);
    EXPECT_EQ(server.count_in_log("method publickey"), c.attempts) << server.log();
    if (c.user.empty()) {
      // The double space is where the empty user name sits in the server's log line. It shows that
      // the empty name was sent as it is.
      EXPECT_NE(server.log().find("userauth-request for user  service"), std::string::npos);
    }
  }
}

TEST(SignIn, WithoutAKeyFolder) {
  Sshd server;
  // No folder: no known_hosts either, so only the insecure setting gets as
  // far as the sign-in, which then has no key to offer.
  auto refused = connect(target_for(server, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), unknown_key);
  auto target = target_for(server, std::nullopt);
  target.insecure = true;
  auto unsigned_in = connect(target);
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error(), Error(korvel_core::remote::error::NotAuthenticated{}));
}

// Without the subsystem, the SSH part succeeds and the failure comes when sftp starts. It is an
// Api error. rfind(prefix, 0) == 0 tests that the text begins with "api error: sftp: ".
TEST(Subsystem, AServerWithoutSftpFailsAtTheSftpStart) {
  Sshd server(SshdOptions{.sftp = false});
  korvel_test::TempDir home;
  server.prepare_client(home / ".ssh");
  auto client = connect(target_for(server, home / ".ssh"));
  ASSERT_FALSE(client);
  ASSERT_TRUE(client.error().is<korvel_core::remote::error::Api>());
  EXPECT_EQ(client.error().to_string().rfind("api error: sftp: ", 0), 0u) << client.error().to_string();
}

// A connection that cannot be made is told apart from a server that
// answered and refused: the user is told that the server cannot be reached,
// as over HTTP.
TEST(Connect, AConnectionThatCannotBeMadeIsAnUnreachedServer) {
  // A server is started and destroyed in the inner block, keeping only its port. The first case
  // then connects to a port the fixture no longer listens on.
  std::uint16_t port;
  {
    Sshd gone;
    port = gone.port();
  }
  // Listens, but never says a word.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free loopback port. getsockname reads that port
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Connections complete into the backlog but are never accepted or answered, so the client gets
  // no SSH banner.
  ASSERT_EQ(::listen(mute, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string text;  // the display text begins so
  };
  const Case cases[] = {
      {"nothing listens", "127.0.0.1", port, "api error: ssh: Connection refused"},
      {"a name that does not resolve", "korvel-no-such-host.invalid", 22, "api error: ssh: "},
      {"a server that never answers", "127.0.0.1", ntohs(a.sin_port),
       "api error: ssh: no answer from the server"},
  };
  korvel_test::TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_core::remote::sftp::Clocks clocks;
    // A 100 ms keepalive interval for these connections; the silent-server case is expected to end
    // in "no answer from the server".
    clocks.keepalive_interval = std::chrono::milliseconds(100);
    // insecure is true and the user "me" is never checked, so only reaching the server can decide
    // the outcome.
    auto client = run(Client::connect(Target{c.host, c.port, "me", home / ".ssh", true}, clocks));
    ASSERT_FALSE(client);
    // All three failures must report unreached(), which tells them apart from a server that
    // answered and refused.
    EXPECT_TRUE(client.error().unreached()) << client.error().debug();
    // The unresolved-name case checks only the "api error: ssh: " prefix. Any resolver text after
    // it is left unchecked.
    EXPECT_EQ(client.error().to_string().rfind(c.text, 0), 0u) << client.error().to_string();
  }
  ::close(mute);
}

}  // namespace
