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

// The last byte of the signature magics with MD4 and BLAKE2 strong sums.
constexpr char md4_magic = 0x36, blake2_magic = 0x47;

// A signature answer: header with the given magic, block and strong-sum
// lengths, then filler up to `total` bytes (the digest included).
std::string signature(char magic, std::uint32_t block, std::uint32_t strong, std::size_t total) {
  std::string s = {'r', 's', 0x01, magic};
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
// byte past it: ranges by their length, signatures by what a file of the
// given size allows with the block and sum lengths of their own header (MD4
// and BLAKE2 sums alike). The fixed limits of listings and thumbnails are
// shown with endless answers below.
TEST(Limits, AnswersReadWholeStopAtTheirLimits) {
  HostileServer server;
  auto c = client_of(server.url());
  using Size = korvel_core::Expected<std::size_t, Error>;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string type;
    std::function<Size()> read;
    std::optional<std::uint64_t> limit;  // none: accepted
  };
  auto range = [&]() -> Size {
    auto got = run(c.cat_range("/f", 100, 199));
    if (!got) return korvel_core::unexpected(got.error());
    return got->size();
  };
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
  const std::string octets = "application/octet-stream";
  const Case cases[] = {
      {"range of its length", std::string(100, 'r'), 206, octets, range, std::nullopt},
      {"range past its length", std::string(101, 'r'), 206, octets, range, 100},
      {"range far past its length", std::string(3 << 20, 'r'), 206, octets, range, 100},
      {"MD4 signature", signature(md4_magic, 2048, 16, md4), 200, sig_type, delta(1 << 20), std::nullopt},
      {"MD4 signature too long", signature(md4_magic, 2048, 16, md4 + 1), 200, sig_type, delta(1 << 20), md4},
      {"BLAKE2 signature", signature(blake2_magic, 1000, 32, blake2), 200, sig_type, delta(5000),
       std::nullopt},
      {"BLAKE2 signature too long", signature(blake2_magic, 1000, 32, blake2 + 1), 200, sig_type, delta(5000),
       blake2},
      // Sums are never longer than 32 bytes, whatever the header claims.
      {"oversized sum length", signature(blake2_magic, 1000, 0xFFFFFFFF, blake2 + 1), 200, sig_type,
       delta(5000), blake2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.answer({k.status, k.type, k.body});
    auto got = k.read();
    if (!k.limit) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, k.body.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), too_large(*k.limit));
    }
  }
}

// An endless answer is refused at its limit, and the client hangs up there:
// the server sees the connection close having sent no more than the limit
// and what the sockets' buffers hold in between. Listings stop at 64 MiB,
// thumbnails at 16 MiB, ranges at their length.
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

  auto thumbnail = run(c.thumbnail("/f"));
  ASSERT_FALSE(thumbnail);
  EXPECT_EQ(thumbnail.error(), too_large(16 << 20));
  sent = server.sent_until_closed();
  ASSERT_TRUE(sent) << "the client never hung up";
  EXPECT_LE(*sent, (16u << 20) + in_flight);

  auto range = run(c.cat_range("/f", 0, 999));
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), too_large(1000));
  sent = server.sent_until_closed();
  ASSERT_TRUE(sent) << "the client never hung up";
  EXPECT_LE(*sent, in_flight);
}

}  // namespace
