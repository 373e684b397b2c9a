// Streamed request bodies through the HTTP transport, seen from a bare
// socket that reads the chunked framing: small writes leave in large
// batches, and a slow writer's bytes still leave without waiting for more.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "korvel_core/remote/http.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = korvel_core::remote::http;
using korvel_test::run;
using namespace boost::asio::experimental::awaitable_operators;

// Takes one request with a chunked body, records the size of every chunk and
// the body, and answers 200 once the body has ended.
class ChunkedSink {
 public:
  ChunkedSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChunkedSink() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(m_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }

  std::vector<std::size_t> chunks() const {
    std::lock_guard lock(m_);
    return chunks_;
  }
  std::string body() const {
    std::lock_guard lock(m_);
    return body_;
  }

 private:
  // Reads until `buf_` holds `n` bytes past `pos_`; false at the end.
  bool need(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      char tmp[65536];
      ssize_t got = ::read(fd_, tmp, sizeof tmp);
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  }
  std::optional<std::string> line() {
    for (;;) {
      if (auto end = buf_.find("\r\n", pos_); end != std::string::npos) {
        std::string out = buf_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return out;
      }
      if (!need(buf_.size() - pos_ + 1)) return std::nullopt;
    }
  }

  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lock(m_);
      fd_ = fd;
    }
    for (;;) {  // request line and headers
      auto l = line();
      if (!l) return;
      if (l->empty()) break;
    }
    for (;;) {
      auto size_line = line();
      if (!size_line) return;
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) break;
      if (!need(size + 2)) return;
      {
        std::lock_guard lock(m_);
        chunks_.push_back(size);
        body_.append(buf_, pos_, size);
      }
      pos_ += size + 2;
      // Keep the buffer short.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, answer.data(), answer.size());
    char tmp[256];
    while (::read(fd, tmp, sizeof tmp) > 0) {
    }
  }

  int listener_ = -1;
  int port_ = 0;
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  mutable std::mutex m_;
  std::vector<std::size_t> chunks_;
  std::string body_;
  std::thread thread_;
};

std::shared_ptr<http::Client> client() {
  auto c = http::Client::make(http::Options{.user_agent = "test", .insecure = false, .limits = {}});
  EXPECT_TRUE(c);
  return *c;
}

http::Request post(std::string url) {
  return http::Request{
      .method = "POST", .url = std::move(url), .headers = {}, .body_kind = http::Body::Streamed, .body = {}};
}

// Written 4 KiB at a time, as the file stream hands a file out, the body
// reaches the network in large pieces: one chunk of the framing per batch
// curl takes, instead of one per write.
TEST(HttpUpload, SmallWritesLeaveInLargeBatches) {
  ChunkedSink sink;
  auto c = client();
  constexpr std::size_t total = 8 << 20, piece = 4096;
  auto status = run([&]() -> http::Task<unsigned> {
    auto exchange = c->start(post(sink.url()));
    for (std::size_t sent = 0; sent < total; sent += piece) {
      auto wrote = co_await exchange->write(http::Bytes(piece, static_cast<std::uint8_t>(sent / piece)));
      if (!wrote || !*wrote) co_return 0;
    }
    exchange->finish_body();
    if (!co_await exchange->head()) co_return 0;
    co_return exchange->status();
  }());
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(sink.body().size(), total);
  auto sizes = sink.chunks();
  ASSERT_FALSE(sizes.empty());
  // Batches are cut short only when the writer falls behind for a while, as
  // a busy machine may make it now and then: most bytes still go in chunks
  // of 64 KiB or more.
  std::size_t in_large = 0;
  for (auto s : sizes)
    if (s >= 64 * 1024) in_large += s;
  EXPECT_GE(in_large, total / 2) << sizes.size() << " chunks";
}

// Bytes written and then not followed by more for a while still go out: a
// batch does not wait for the writer to fill it. The pause does not end the
// body either: what the writer adds afterwards follows.
TEST(HttpUpload, ASlowWritersBytesStillFlow) {
  ChunkedSink sink;
  auto c = client();
  std::string before_end;  // what the server had while the body was unfinished
  auto status = run([&]() -> http::Task<unsigned> {
    auto exchange = c->start(post(sink.url()));
    // Named: g++ 12 cannot keep a braced list's array in a coroutine frame.
    const std::string first = "hello", second = " world";
    auto wrote = co_await exchange->write(http::Bytes(first.begin(), first.end()));
    if (!wrote || !*wrote) co_return 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (sink.body().empty() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    before_end = sink.body();
    // Well past the time a batch waits for more.
    timer.expires_after(200ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    wrote = co_await exchange->write(http::Bytes(second.begin(), second.end()));
    if (!wrote || !*wrote) co_return 0;
    exchange->finish_body();
    if (!co_await exchange->head()) co_return 0;
    co_return exchange->status();
  }());
  EXPECT_EQ(before_end, "hello") << "the bytes waited for the body's end";
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(sink.body(), "hello world");
}

// A body complete when the request starts goes out chunked in one piece,
// and ends without a write or finish_body: the answer comes at once.
TEST(HttpUpload, ABodyCompleteAtTheStartLeavesWhole) {
  ChunkedSink sink;
  auto c = client();
  auto status = run([&]() -> http::Task<unsigned> {
    auto request = post(sink.url());
    const std::string text = "the whole body";
    request.body.assign(text.begin(), text.end());
    request.body_complete = true;
    auto exchange = c->start(std::move(request));
    // A body left waiting for its end would hold the answer back for ever.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 10s);
    auto first = co_await (exchange->head() || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() != 0 || !std::get<0>(first)) co_return 0;
    co_return exchange->status();
  }());
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(sink.body(), "the whole body");
  EXPECT_EQ(sink.chunks(), std::vector<std::size_t>{14});
}

// Bytes given with the request go first, and what is written afterwards
// follows them in order.
TEST(HttpUpload, BytesGivenWithTheRequestComeBeforeWrittenOnes) {
  ChunkedSink sink;
  auto c = client();
  auto status = run([&]() -> http::Task<unsigned> {
    auto request = post(sink.url());
    const std::string first = "first ", then = "then";
    request.body.assign(first.begin(), first.end());
    auto exchange = c->start(std::move(request));
    auto wrote = co_await exchange->write(http::Bytes(then.begin(), then.end()));
    if (!wrote || !*wrote) co_return 0;
    exchange->finish_body();
    if (!co_await exchange->head()) co_return 0;
    co_return exchange->status();
  }());
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(sink.body(), "first then");
}

}  // namespace
