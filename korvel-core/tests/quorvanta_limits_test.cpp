// Answers the client reads whole (listings, ranges, signatures, thumbnails)
// against a server that sends more than any honest answer holds: each is
// refused at its limit, and an endless answer is cut off there instead of
// filling memory.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "korvel_core/remote/quorvanta.hpp"
#include "support/print_error.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;
using korvel_core::remote::error::Error;
using korvel_core::remote::quorvanta::Quorvanta;
using korvel_test::run;
namespace err = korvel_core::remote::error;
namespace q = korvel_core::remote::quorvanta;

const std::string sig_type(q::delta_media_type);

Quorvanta client_of(const std::string& url) {
  auto c = Quorvanta::make(url, "test-token", false);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The failure text of an answer refused at `limit` bytes.
std::string refused(std::uint64_t limit) { return "the answer exceeds " + std::to_string(limit) + " bytes"; }

Error too_large(std::uint64_t limit) { return err::Http{{refused(limit), std::nullopt}}; }

// A signature answer: header with the given block and strong-sum lengths,
// then filler up to `total` bytes (the digest included).
std::string signature(std::uint32_t block, std::uint32_t strong, std::size_t total) {
  std::string s = {'r', 's', 0x01, 0x47};
  for (std::uint32_t v : {block, strong})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  s.resize(total, 'x');
  return s;
}

// A hostile server: it answers each request with the canned answer queued
// for it, as given (no range handling), and once none is left with an answer
// that never ends: chunks of 64 KiB for as long as the client takes them, up
// to a safety stop far past every limit, so that a client without limits
// fails the test instead of hanging it.
class HostileServer {
 public:
  static constexpr std::uint64_t stop_after = 512ull << 20;

  struct Answer {
    int status;
    std::string type;
    std::string body;
  };

  HostileServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const_cast<httplib::Request&>(req).ranges.clear();
      std::optional<Answer> canned;
      {
        std::lock_guard lock(m_);
        if (!canned_.empty()) {
          canned = std::move(canned_.front());
          canned_.pop_front();
        }
      }
      if (canned) {
        res.status = canned->status;
        res.set_content(canned->body, canned->type);
        return;
      }
      // Ranges are answered as partial content, everything else as a listing.
      const bool range = req.has_header("Range");
      res.status = range ? 206 : 200;
      res.set_chunked_content_provider(range ? "application/octet-stream" : "application/json",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         static const std::string piece(64 * 1024, ' ');
                                         if (sent_ >= stop_after) {
                                           sink.done();
                                           return true;
                                         }
                                         if (!sink.write(piece.data(), piece.size())) {
                                           closed();
                                           return false;
                                         }
                                         sent_ += piece.size();
                                         return true;
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HostileServer() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(Answer a) {
    std::lock_guard lock(m_);
    canned_.push_back(std::move(a));
  }

  // Waits until the client has hung up on an endless answer; the bytes sent
  // until then.
  std::optional<std::uint64_t> sent_until_closed() {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, 60s, [this] { return closed_; })) return std::nullopt;
    closed_ = false;
    return sent_.exchange(0);
  }

 private:
  void closed() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> sent_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Answer> canned_;
  bool closed_ = false;
};

// Each answer read whole is taken up to its limit exactly and refused one
// byte past it. Ranges are held to their length, signatures to what a file of
// the given size allows with the block and sum lengths of their own header
// (MD4 and BLAKE2 sums alike), thumbnails and listings to fixed limits.
TEST(Limits, AnswersReadWholeStopAtTheirLimits) {
  HostileServer server;
  auto c = client_of(server.url());
  constexpr std::uint64_t mib = 1 << 20;
  // An empty listing padded with blanks to `size` bytes.
  auto listing = [](std::size_t size) {
    std::string s = R"({"status":"ok","results":[]})";
    s.resize(size, ' ');
    return s;
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string type;
    std::function<korvel_core::Expected<std::size_t, Error>()> read;
    std::optional<std::uint64_t> limit;  // none: accepted
    bool listing = false;
  };
  using Size = korvel_core::Expected<std::size_t, Error>;
  // The size of what came, or the error.
  auto size_of = [](auto got) -> Size {
    if (!got) return korvel_core::unexpected(got.error());
    return got->size();
  };
  auto range = [&] { return size_of(run(c.cat_range("/f", 100, 199))); };
  auto thumbnail = [&] { return size_of(run(c.thumbnail("/f"))); };
  auto listed = [&] { return size_of(run(c.ls("/"))); };
  // 1 MiB in blocks of 2048 with 16-byte sums: 512 entries of 20 bytes.
  const std::size_t md4 = 12 + 512 * 20 + 32;
  // 5000 bytes in blocks of 1000 with 32-byte sums: 5 entries of 36 bytes.
  const std::size_t blake2 = 12 + 5 * 36 + 32;
  auto delta = [&](std::uint64_t size) {
    return [&c, size]() -> Size {
      auto r = run(c.cat_delta("/f", size));
      if (!r) return korvel_core::unexpected(r.error());
      auto* sig = std::get_if<q::Signature>(&*r);
      EXPECT_TRUE(sig);
      return sig ? sig->signature.size() + 32 : 0;
    };
  };
  const Case cases[] = {
      {"range of its length", std::string(100, 'r'), 206, "application/octet-stream", range, std::nullopt},
      {"range past its length", std::string(101, 'r'), 206, "application/octet-stream", range, 100},
      {"range far past its length", std::string(3 * mib, 'r'), 206, "application/octet-stream", range, 100},
      {"thumbnail at the limit", std::string(16 * mib, 't'), 200, "image/png", thumbnail, std::nullopt},
      {"thumbnail past the limit", std::string(16 * mib + 1, 't'), 200, "image/png", thumbnail, 16 * mib},
      {"listing past the limit", listing(64 * mib + 1), 200, "application/json", listed, 64 * mib, true},
      {"MD4 signature", signature(2048, 16, md4), 200, sig_type, delta(mib), std::nullopt},
      {"MD4 signature too long", signature(2048, 16, md4 + 1), 200, sig_type, delta(mib), md4},
      {"BLAKE2 signature", signature(1000, 32, blake2), 200, sig_type, delta(5000), std::nullopt},
      {"BLAKE2 signature too long", signature(1000, 32, blake2 + 1), 200, sig_type, delta(5000), blake2},
      // Sums are never longer than 32 bytes, whatever the header claims.
      {"oversized sum length", signature(1000, 0xFFFFFFFF, blake2 + 1), 200, sig_type, delta(5000), blake2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.answer({k.status, k.type, k.body});
    auto got = k.read();
    if (!k.limit) {
      ASSERT_TRUE(got) << got.error().debug();
      if (!k.listing) {
        EXPECT_EQ(*got, k.body.size());
      }
      continue;
    }
    ASSERT_FALSE(got);
    if (k.listing) {
      EXPECT_EQ(got.error(), Error::api("invalid json response: " + refused(*k.limit)));
    } else {
      EXPECT_EQ(got.error(), too_large(*k.limit));
    }
  }
  // A listing of exactly 64 MiB is read whole and handed to the JSON parser,
  // which here stops at its first byte (parsing 64 MiB of valid JSON would
  // take long under the sanitizers).
  server.answer({200, "application/json", "x" + listing(64 * mib - 1)});
  auto at_limit = run(c.ls("/"));
  ASSERT_FALSE(at_limit);
  const std::string text = at_limit.error().to_string();
  EXPECT_TRUE(text.starts_with("api error: invalid json response: ")) << text;
  EXPECT_EQ(text.find("exceeds"), std::string::npos) << text;
}

// The endless answer is refused at the limit, and the client hangs up there:
// the server sees the connection close having sent no more than the limit
// and what the sockets' buffers hold in between.
TEST(Limits, EndlessAnswersAreCutOffAtTheLimit) {
  HostileServer server;
  auto c = client_of(server.url());
  // Loopback socket buffers grow to a few MiB each way.
  constexpr std::uint64_t in_flight = 32 << 20;

  auto listing = run(c.ls("/"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), Error::api("invalid json response: " + refused(64 << 20)));
  auto sent = server.sent_until_closed();
  ASSERT_TRUE(sent) << "the client never hung up";
  EXPECT_LE(*sent, (64u << 20) + in_flight);

  auto range = run(c.cat_range("/f", 0, 999));
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), too_large(1000));
  sent = server.sent_until_closed();
  ASSERT_TRUE(sent) << "the client never hung up";
  EXPECT_LE(*sent, in_flight);
}

}  // namespace
