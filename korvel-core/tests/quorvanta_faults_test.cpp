// Time-outs, TLS, the change stream, secrets and a second rdiff peer: the
// client against a server that misbehaves or is checked by another tool.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/quorvanta.hpp"
#include "korvel_core/remote/quorvanta/sign_in.hpp"
#include "korvel_core/remote/quorvanta/watch_stream.hpp"
#include "support/print_error.hpp"
#include "support/quorvanta_server.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using korvel_core::remote::error::Error;
using korvel_core::remote::http::Limits;
using korvel_core::remote::quorvanta::Quorvanta;
using korvel_test::Fault;
using korvel_test::QuorvantaServer;
using korvel_test::run;
using Clock = std::chrono::steady_clock;
namespace err = korvel_core::remote::error;
namespace q = korvel_core::remote::quorvanta;

// The limit that the time-out tests wait for: short enough to keep them
// quick, and long enough that a loaded machine under a sanitizer still
// connects, sends the request and, where a test needs one, gets the first
// answer well within it. Connecting has a limit of its own, which only the
// test of a handshake waits for.
constexpr Limits quick{.connect = 10s, .read = 1500ms};

// A wait that a limit ended: never before the limit, and long before the
// 30 s default, whatever the load.
void expect_ended_by(Clock::duration took, std::chrono::milliseconds limit) {
  EXPECT_GE(took, limit - 50ms);
  EXPECT_LE(took, limit + 10s);
}

bool timed_out(const Error& e) {
  return e.is<err::Http>() && e.to_string().find("timed out") != std::string::npos;
}

// A TCP listener that accepts connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_;
};

// A tunnelling proxy: answers one CONNECT and then relays bytes both ways,
// as the proxies in HTTPS_PROXY do.
class TunnelProxy {
 public:
  TunnelProxy() {
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return listener_.port(); }
  int tunnels() const { return tunnels_; }

 private:
  struct Listener {
    Listener() {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd_, 4);
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int fd() const { return fd_; }
    int port() const { return port_; }
    int fd_;
    int port_;
  };

  void serve() {
    int client = ::accept(listener_.fd(), nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto colon = request.find(':', 8);
    const int target_port = colon == std::string::npos ? 0 : std::atoi(request.c_str() + colon + 1);
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port));
    if (request.rfind("CONNECT ", 0) == 0 &&
        ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ++tunnels_;
      const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: tunnel\r\n\r\n";
      (void)!::write(client, ok.data(), ok.size());
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      for (bool open = true; open && ::poll(fds, 2, 5000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    ::close(upstream);
    ::close(client);
  }

  Listener listener_;
  std::atomic<int> tunnels_{0};
  std::thread thread_;
};

class FaultsTest : public ::testing::Test {
 protected:
  // These tests read the change stream event by event and let it fall
  // silent on purpose: the server's keep-alive comments are left out.
  FaultsTest() : server(QuorvantaServer::Options{.root = dir.path(), .keep_alive = 0ms}) {}
  Quorvanta client(Limits limits = quick, std::string token = "test-token") {
    auto c = Quorvanta::make(server.url(), std::move(token), false, limits);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  korvel_test::TempDir dir;
  QuorvantaServer server;
};

TEST_F(FaultsTest, AnswerThatNeverStartsHitsTheHeaderTimeout) {
  auto c = client();
  server.inject("GET", "/api/files/ls", Fault{.stall = true});
  auto start = Clock::now();
  auto r = run(c.ls("/"));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(timed_out(r.error())) << r.error().to_string();
  expect_ended_by(took, quick.read);
}

TEST_F(FaultsTest, ServerThatStopsMidBodyHitsTheIdleTimeout) {
  korvel_test::write_file(dir / "f", std::string(500000, 'x'));
  auto c = client();
  server.inject("GET", "/api/files/cat", Fault{.stall_after = 100000});
  auto dl = run(c.cat("/f"));
  ASSERT_TRUE(dl);
  auto start = Clock::now();
  auto got = run(korvel_test::drain(*dl->body));
  auto took = Clock::now() - start;
  ASSERT_TRUE(got.error);
  ASSERT_TRUE(got.error->remote());
  EXPECT_TRUE(timed_out(*got.error->remote())) << got.error->to_string();
  EXPECT_EQ(got.bytes.size(), 100000u);
  EXPECT_LE(took, quick.read + 10s);

  // Read whole, the same stall is an Http error.
  server.inject("GET", "/api/files/cat", Fault{.stall_after = 10});
  auto range = run(c.cat_range("/f", 0, 99));
  ASSERT_FALSE(range);
  EXPECT_TRUE(timed_out(range.error())) << range.error().to_string();
}

// The read limit is an idle limit: a slow but steady body is never cut.
TEST_F(FaultsTest, SlowButSteadyDownloadsFinish) {
  korvel_test::write_file(dir / "f", std::string(2'000'000, 'x'));
  constexpr Limits limits{.connect = 10s, .read = 1s};
  auto c = client(limits);
  auto dl = run(c.cat("/f"));
  ASSERT_TRUE(dl);
  // The reader pauses between chunks for longer than the limit in total,
  // never longer than it between two reads of the network.
  auto slow = [&]() -> boost::asio::awaitable<std::size_t> {
    std::size_t n = 0;
    auto start = Clock::now();
    for (;;) {
      auto chunk = co_await dl->body->next();
      if (!chunk || !*chunk) {
        EXPECT_TRUE(!chunk) << (chunk ? (*chunk).error().to_string() : "");
        break;
      }
      n += (*chunk)->size();
      if (Clock::now() - start < 2 * limits.read + 500ms) std::this_thread::sleep_for(50ms);
    }
    co_return n;
  };
  EXPECT_EQ(run(slow()), 2'000'000u);
}

TEST_F(FaultsTest, TlsHandshakeThatNeverEndsHitsTheConnectTimeout) {
  SilentListener silent;
  constexpr Limits limits{.connect = 400ms, .read = 30s};
  auto c = Quorvanta::make("https://127.0.0.1:" + std::to_string(silent.port()), "t", false, limits);
  ASSERT_TRUE(c);
  auto start = Clock::now();
  auto r = run(c->ls("/"));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::Http>()) << r.error().to_string();
  expect_ended_by(took, limits.connect);
}

// A connection closed without an answer is a transport failure, for a
// request without a body and for an upload, which then lands nowhere.
TEST_F(FaultsTest, AConnectionClosedWithoutAnAnswerIsHttp) {
  server.inject("GET", "/api/files/ls", Fault{.hang_up = true});
  auto listing = run(client().ls("/"));
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().is<err::Http>()) << listing.error().to_string();
  server.inject("POST", "/api/files/cat", Fault{.hang_up = true});
  auto saved = run(client().save("/up", korvel_test::memory_stream(std::string(1 << 20, 'u')), std::nullopt));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<err::Http>()) << saved.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(dir / "up"));
}

TEST_F(FaultsTest, RefusedConnectionIsHttp) {
  int port;
  {
    SilentListener closed;
    port = closed.port();
  }
  auto c = Quorvanta::make("http://127.0.0.1:" + std::to_string(port), "t", false);
  ASSERT_TRUE(c);
  auto r = run(c->ls("/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::Http>()) << r.error().to_string();
}

// An upload that takes longer than the read limit to send still succeeds:
// the clock for the answer starts once the body has been sent.
TEST_F(FaultsTest, SlowUploadsAreNotCutByTheAnswerClock) {
  auto c = client();
  std::string content(80 * 4096, 'u');
  server.inject("POST", "/api/files/cat", Fault{.delay = 200ms});
  auto start = Clock::now();
  auto r = run(c.save("/slow", korvel_test::memory_stream(content, {.pause = 30ms}), std::nullopt));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_GT(took, quick.read) << "the upload must outlast the limit for this test to mean anything";
  EXPECT_EQ(korvel_test::read_file(dir / "slow"), content);

  // The answer itself is still due within the limit of the body's end, not
  // whenever the server gets round to it.
  server.inject("POST", "/api/files/cat", Fault{.delay = 60s});
  start = Clock::now();
  auto late = run(c.save("/late", korvel_test::memory_stream("abc"), std::nullopt));
  took = Clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_TRUE(timed_out(late.error())) << late.error().to_string();
  expect_ended_by(took, quick.read);
}

TEST_F(FaultsTest, ServerThatStopsReadingTheBodyHitsTheTimeout) {
  auto c = client();
  server.inject("POST", "/api/files/cat", Fault{.stall = true});
  std::string content(24 << 20, 'b');
  auto start = Clock::now();
  auto r = run(c.save("/never", korvel_test::memory_stream(content, {.chunk = 1 << 20}), std::nullopt));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(timed_out(r.error())) << r.error().to_string();
  EXPECT_LE(took, quick.read + 10s);
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

// A server may refuse an upload from its headers alone and answer before
// the body is in: the answer counts, and the rest of the body is not sent.
TEST(EarlyAnswer, ARefusalBeforeTheBodyEndsIsTheAnswer) {
  SilentListener listener;
  std::size_t received = 0;  // request bytes, headers included
  std::thread server([&] {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    received = head.size();
    const std::string answer = "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, answer.data(), answer.size());
    // Drain whatever still comes, as a server that keeps the connection does.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received += static_cast<std::size_t>(n);
    ::close(fd);
  });
  auto c = Quorvanta::make("http://127.0.0.1:" + std::to_string(listener.port()), "t", false,
                           {.connect = 10s, .read = 10s});
  ASSERT_TRUE(c);
  constexpr std::size_t body = 64 << 20;
  auto r = run(c->save("/f", korvel_test::memory_stream(std::string(body, 'e'), {.chunk = 1 << 16}),
                       std::chrono::system_clock::from_time_t(0)));
  ::shutdown(listener.fd(), SHUT_RDWR);
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(err::PreconditionFailed{})) << r.error().to_string();
  // What was already under way when the answer came (socket buffers
  // included) is a few MiB at most; a client that carried on sends it all.
  EXPECT_LT(received, body / 4) << "the client sent the body after the answer";
}

// The request as it goes on the wire, read by a bare socket: the request
// line and the framing headers in their order.
TEST(Wire, RequestLineAndHeaderOrder) {
  SilentListener listener;
  std::string head;
  std::thread server([&] {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, answer.data(), answer.size());
    ::close(fd);
  });
  auto c = Quorvanta::make("http://127.0.0.1:" + std::to_string(listener.port()) + "/base/", "tok", false);
  ASSERT_TRUE(c);
  auto r = run(c->mkdir("/a b/"));
  server.join();
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(head.substr(start, end - start));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "POST /base/api/files/mkdir?path=%2Fa+b%2F HTTP/1.1");
  std::vector<std::string> names;
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i)
    names.push_back(lines[i].substr(0, lines[i].find(':')));
  auto at = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  const auto n = static_cast<std::ptrdiff_t>(names.size());
  EXPECT_LT(at("X-Requested-With"), at("X-Request-Id")) << head;
  EXPECT_LT(at("X-Request-Id"), at("Authorization")) << head;
  EXPECT_LT(at("Authorization"), n) << head;
  EXPECT_EQ(std::count(names.begin(), names.end(), "Accept"), 1) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << head;
}

TEST_F(FaultsTest, SilentChangeStreamTimesOut) {
  auto c = client();
  auto stream = run(c.watch(std::nullopt));
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto start = Clock::now();
  auto next = run(stream->next());
  auto took = Clock::now() - start;
  ASSERT_FALSE(next);
  EXPECT_TRUE(timed_out(next.error())) << next.error().to_string();
  expect_ended_by(took, quick.read);
}

TEST_F(FaultsTest, ChangeStreamRequestAndEvents) {
  auto c = client({.connect = 10s, .read = 30s});
  auto stream = run(c.watch(std::nullopt));
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto first = server.requests().back();
  EXPECT_EQ(first.target, "/api/files/watch");
  EXPECT_EQ(first.header("Accept"), "text/event-stream");
  EXPECT_EQ(first.header("Authorization"), "Bearer test-token");
  EXPECT_FALSE(first.header("Last-Event-ID"));

  const std::string id = server.emit_change("mv", "/a", std::string_view("/b/c"));
  // An event split across writes, CR LF line ends, a comment, and a message
  // of another kind.
  server.emit_raw(": keep-alive\r\nid: 7\r\nda");
  server.emit_raw("ta: {\"kind\":\"fs\",\"op\":\"rm\",\"path\":\"/x\"}\r\n\r\n");
  server.emit_raw("id: 8\ndata: {\"kind\":\"share\",\"op\":\"rm\",\"path\":\"/y\"}\n\n");

  auto e1 = run(stream->next());
  ASSERT_TRUE(e1 && *e1) << (e1 ? "end" : e1.error().to_string());
  EXPECT_EQ((*e1)->id, id);
  ASSERT_TRUE((*e1)->message);
  EXPECT_EQ((*e1)->message->op, "mv");
  EXPECT_EQ((*e1)->message->path, "/a");
  EXPECT_EQ((*e1)->message->target, "/b/c");
  auto e2 = run(stream->next());
  ASSERT_TRUE(e2 && *e2);
  EXPECT_EQ((*e2)->id, "7");
  ASSERT_TRUE((*e2)->message);
  EXPECT_EQ((*e2)->message->path, "/x");
  auto e3 = run(stream->next());
  ASSERT_TRUE(e3 && *e3);
  EXPECT_EQ((*e3)->id, "8");
  EXPECT_FALSE((*e3)->message);

  // Changes made through the server arrive as events.
  auto mk = run(c.mkdir("/made/"));
  ASSERT_TRUE(mk);
  auto e4 = run(stream->next());
  ASSERT_TRUE(e4 && *e4);
  ASSERT_TRUE((*e4)->message);
  EXPECT_EQ((*e4)->message->op, "mkdir");
  EXPECT_EQ((*e4)->message->path, "/made/");

  auto resumed = run(c.watch(std::string("8")));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(server.requests().back().header("Last-Event-ID"), "8");
}

TEST_F(FaultsTest, ChangeStreamMediaType) {
  struct Case {
    std::optional<std::string> type;
    bool accepted;
  };
  const Case cases[] = {
      {"text/event-stream", true}, {"text/event-stream; charset=utf-8", true},
      {"TEXT/Event-Stream", true}, {" text/event-stream ;x", true},
      {"text/plain", false},       {"text/event-streams", false},
      {std::nullopt, false},
  };
  auto c = client();
  for (const auto& k : cases) {
    Fault f{.status = 200, .body = ""};
    if (k.type) f.headers.emplace_back("Content-Type", *k.type);
    server.inject("GET", "/api/files/watch", f);
    auto r = run(c.watch(std::nullopt));
    EXPECT_EQ(r.has_value(), k.accepted) << k.type.value_or("(none)");
    if (!r) {
      EXPECT_EQ(r.error(), Error::api("watch response is not an event stream"));
    }
  }
  server.inject("GET", "/api/files/watch", Fault{.status = 403});
  EXPECT_EQ(run(c.watch(std::nullopt)).error(), Error(err::PermissionDenied{}));
}

TEST(Tls, CertificatesAreCheckedUnlessInsecure) {
  korvel_test::TempDir dir;
  auto files = korvel_test::make_self_signed(dir.path());
  QuorvantaServer server({.root = dir.path(), .tls = files});
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);

  auto strict = Quorvanta::make(server.url(), "test-token", false);
  ASSERT_TRUE(strict);
  auto refused = run(strict->probe());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<err::Http>()) << refused.error().to_string();

  auto trusting = Quorvanta::make(server.url(), "test-token", true);
  ASSERT_TRUE(trusting);
  auto version = run(trusting->probe());
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(*version, "2.4.1");
  // A certificate for another host name is accepted as well.
  auto other_name = Quorvanta::make("https://localhost:" + std::to_string(server.port()), "test-token", true);
  ASSERT_TRUE(other_name);
  EXPECT_TRUE(run(other_name->ls("/")));
}

// Through a tunnelling proxy the answer is the server's, not the proxy's
// "200 Connection established".
TEST(Proxy, HttpsGoesThroughTheTunnel) {
  korvel_test::TempDir dir;
  auto files = korvel_test::make_self_signed(dir.path());
  QuorvantaServer server({.root = dir.path(), .tls = files});
  TunnelProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto c = Quorvanta::make(server.url(), "test-token", true);
  ASSERT_TRUE(c);
  ::setenv("https_proxy", proxy_url.c_str(), 1);
  auto version = run(c->probe());
  ::unsetenv("https_proxy");
  EXPECT_EQ(proxy.tunnels(), 1);
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(*version, "2.4.1");
}

// The session token is a secret: no log record and no error text shows it,
// whatever fails.
TEST_F(FaultsTest, TokenNeverAppearsInLogsOrErrors) {
  const std::string token = "Sekret-Token-0123456789";
  korvel_core::log::Capture capture;
  auto c = client(quick, token);
  std::vector<Error> errors;
  server.inject("GET", "/api/files/ls", Fault{.stall = true});
  errors.push_back(run(c.ls("/")).error());
  errors.push_back(run(c.ls("/")).error());  // refused: wrong token
  server.inject("OPTIONS", "/api/files/save", Fault{.stall = true});
  EXPECT_FALSE(run(c.delta_supported()));
  errors.push_back(
      run(c.save("/x", korvel_test::memory_stream("abc", {.fail_after = 1}), std::nullopt)).error());
  auto offline = Quorvanta::make("http://127.0.0.1:1", token, false);
  errors.push_back(run(offline->stat("/x")).error());
  for (const auto& e : errors) {
    EXPECT_EQ(e.to_string().find(token), std::string::npos) << e.to_string();
    EXPECT_EQ(e.debug().find(token), std::string::npos) << e.debug();
  }
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
}

// rdiff as a second peer: the signature the client receives is one that
// rdiff reads, and a delta rdiff makes against it uploads and applies.
TEST_F(FaultsTest, RdiffWorksWithTheSignatureAndDeltaBodies) {
  std::string old_content;
  for (int i = 0; i < 200000; ++i) old_content += static_cast<char>('a' + (i * 31 + i / 97) % 26);
  std::string new_content = old_content;
  new_content.replace(50000, 10, "CHANGED!!!");
  new_content += "tail";
  std::filesystem::create_directory(dir / "srv");
  korvel_test::write_file(dir / "srv" / "doc", old_content);
  korvel_test::TempDir work;
  korvel_test::write_file(work / "new", new_content);

  auto c = client({.connect = 10s, .read = 30s});
  auto answer = run(c.cat_delta("/srv/doc"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto* sig = std::get_if<q::Signature>(&*answer);
  ASSERT_TRUE(sig);
  EXPECT_EQ(server.requests().back().header("Accept"), q::delta_media_type);
  korvel_test::write_file(work / "sig", std::string(sig->signature.begin(), sig->signature.end()));
  const std::string delta_cmd = "rdiff delta '" + (work / "sig").string() + "' '" + (work / "new").string() +
                                "' '" + (work / "delta").string() + "'";
  ASSERT_EQ(std::system(delta_cmd.c_str()), 0);
  std::string delta = korvel_test::read_file(work / "delta");
  EXPECT_LT(delta.size(), new_content.size() / 10);

  // Sealed with the SHA-256 of the new content, as the server expects.
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(new_content.data(), new_content.size(), digest, &len, EVP_sha256(), nullptr);
  std::string body = delta + std::string(reinterpret_cast<char*>(digest), 32);
  ASSERT_EQ(body.size(), delta.size() + 32);
  auto base = sig->info.mtime.value();
  // Against another file: the copy gets the new content, the source stays.
  auto copied = run(c.save_delta("/srv/copy", korvel_test::memory_stream(body), base, std::string("/srv/doc")));
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(korvel_test::read_file(dir / "srv" / "copy"), new_content);
  EXPECT_EQ(korvel_test::read_file(dir / "srv" / "doc"), old_content);
  auto saved = run(c.save_delta("/srv/doc", korvel_test::memory_stream(body), base, std::nullopt));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(korvel_test::read_file(dir / "srv" / "doc"), new_content);
  // A source changed since the base time refuses the delta.
  auto stale =
      run(c.save_delta("/srv/other", korvel_test::memory_stream(body), base - 10s, std::string("/srv/doc")));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), Error(err::PreconditionFailed{}));
  // A body whose digest does not match what the delta makes is refused.
  body.back() ^= 1;
  auto corrupt = run(c.save_delta("/srv/bad", korvel_test::memory_stream(body), base, std::string("/srv/copy")));
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(std::filesystem::exists(dir / "srv" / "bad"));
}

// A delta larger than the server keeps of a request for the record still
// applies: the server reads its digest from the body itself.
TEST_F(FaultsTest, LargeDeltaBodiesApply) {
  std::string old_content(100000, 'o');
  std::string new_content;
  std::uint32_t x = 12345;
  for (int i = 0; i < 3'000'000; ++i) {
    x = x * 1103515245 + 12345;
    new_content += static_cast<char>(x >> 24);
  }
  korvel_test::write_file(dir / "doc", old_content);
  korvel_test::TempDir work;
  korvel_test::write_file(work / "new", new_content);
  auto c = client({.connect = 10s, .read = 30s});
  auto answer = run(c.cat_delta("/doc"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto* sig = std::get_if<q::Signature>(&*answer);
  ASSERT_TRUE(sig);
  korvel_test::write_file(work / "sig", std::string(sig->signature.begin(), sig->signature.end()));
  const std::string delta_cmd = "rdiff delta '" + (work / "sig").string() + "' '" + (work / "new").string() +
                                "' '" + (work / "delta").string() + "'";
  ASSERT_EQ(std::system(delta_cmd.c_str()), 0);
  std::string body = korvel_test::read_file(work / "delta");
  ASSERT_GT(body.size(), 1u << 20);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(new_content.data(), new_content.size(), digest, &len, EVP_sha256(), nullptr);
  body += std::string(reinterpret_cast<char*>(digest), 32);
  auto saved = run(c.save_delta("/doc", korvel_test::memory_stream(body), sig->info.mtime.value(), std::nullopt));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_TRUE(korvel_test::read_file(dir / "doc") == new_content);
}

}  // namespace

namespace {

// A wait that is cancelled (here by a timer winning the race) gives up at
// once and loses nothing: the stream carries on with the next call.
TEST_F(FaultsTest, CancelledWaitsLoseNothing) {
  auto c = client({.connect = 10s, .read = 60s});
  auto stream = run(c.watch(std::nullopt));
  ASSERT_TRUE(stream);
  auto race = [&]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    auto winner = co_await (stream->next() || timer.async_wait(boost::asio::use_awaitable));
    co_return winner.index() == 1;
  };
  auto start = Clock::now();
  EXPECT_TRUE(run(race()));
  EXPECT_LE(Clock::now() - start, 10s) << "the wait ran to the read limit";
  server.emit_change("rm", "/gone");
  auto event = run(stream->next());
  ASSERT_TRUE(event && *event) << (event ? "end" : event.error().to_string());
  ASSERT_TRUE((*event)->message);
  EXPECT_EQ((*event)->message->path, "/gone");
}

// The sign-in page sets the token in cookies that the client side puts
// back together, and shows it on the token page.
TEST_F(FaultsTest, SignInPageHandsOutTheToken) {
  httplib::Client browser("127.0.0.1", server.port());
  auto page = browser.Get("/login?next=%2Fapi%2Fsession%2Ftoken");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<form"), std::string::npos);

  auto wrong = browser.Post("/login?next=%2Fapi%2Fsession%2Ftoken", "user=alice&password=nope",
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  auto signed_in = browser.Post("/login?next=%2Fapi%2Fsession%2Ftoken", "user=alice&password=wonderland",
                                "application/x-www-form-urlencoded");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 303);
  EXPECT_EQ(signed_in->get_header_value("Location"), "/api/session/token");
  std::vector<std::pair<std::string, std::string>> cookies;
  std::string cookie_header;
  for (std::size_t i = 0; i < signed_in->get_header_value_count("Set-Cookie"); ++i) {
    std::string c = signed_in->get_header_value("Set-Cookie", i);
    EXPECT_NE(c.find("Path=/api/"), std::string::npos) << c;
    std::string pair = c.substr(0, c.find(';'));
    cookies.emplace_back(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
    cookie_header += (cookie_header.empty() ? "" : "; ") + pair;
  }
  EXPECT_GE(cookies.size(), 2u) << "a token longer than one cookie is split";
  EXPECT_EQ(q::assemble_token(cookies), "test-token");

  EXPECT_EQ(browser.Get("/api/session/token")->status, 401);
  auto token_page = browser.Get("/api/session/token", {{"Cookie", cookie_header}});
  ASSERT_TRUE(token_page);
  EXPECT_NE(token_page->body.find("test-token"), std::string::npos);
}

}  // namespace
