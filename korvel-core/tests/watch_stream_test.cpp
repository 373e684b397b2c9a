/*
 * Checks the stream that turns chunks read from a source into watch events. ListSource hands out
 * its queued chunks and errors in order, then signals the end with an empty optional. drain() runs
 * next() in an io_context until the end, an error or a call limit, and renders each result as a
 * string. An event shows its id and, when its data parses as a message of kind fs, the op, path
 * and optional target. The tests vary how the same body is cut into chunks and expect identical
 * results.
 */
#include "korvel_core/remote/quorvanta/watch_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <string>
#include <vector>

using namespace korvel_core::remote;
using namespace korvel_core::remote::quorvanta;
using Bytes = std::vector<std::uint8_t>;
using Piece = korvel_core::Expected<std::optional<Bytes>, error::HttpError>;

namespace {

class ListSource : public ChunkSource {
 public:
  // The optional counter is bumped on every read, including reads after the queue is empty.
  explicit ListSource(std::deque<Piece> pieces, int* reads = nullptr)
      : pieces_(std::move(pieces)), reads_(reads) {}
  boost::asio::awaitable<Piece> read() override {
    if (reads_) ++*reads_;
    // Once the queue is empty, every read returns the end marker.
    if (pieces_.empty()) co_return Piece(std::optional<Bytes>());
    Piece p = std::move(pieces_.front());
    pieces_.pop_front();
    co_return p;
  }

 private:
  std::deque<Piece> pieces_;
  int* reads_;
};

// chunk("") is an empty but present chunk, which is distinct from the end marker.
Piece chunk(std::string_view s) { return Piece(std::optional<Bytes>(Bytes(s.begin(), s.end()))); }

// Renders an error, the end, or an event with "-" standing for a missing id.
std::string show(const korvel_core::Expected<std::optional<WatchEvent>, error::Error>& r) {
  if (!r) return "error " + r.error().debug();
  if (!*r) return "end";
  const auto& e = **r;
  std::string out = "event id=" + e.id.value_or("-");
  if (e.message) {
    out += " " + e.message->op + " " + e.message->path;
    if (e.message->target) out += " -> " + *e.message->target;
  }
  return out;
}

// Calls `next` until the end or an error (or `limit` times) and shows each result.
std::vector<std::string> drain(std::deque<Piece> pieces, int limit = 100, int* reads = nullptr) {
  WatchStream stream(std::make_unique<ListSource>(std::move(pieces), reads));
  std::vector<std::string> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < limit; ++i) {
          auto r = co_await stream.next();
          out.push_back(show(r));
          // Stops at the end or at an error, so no read happens after either.
          if (!r || !*r) break;
        }
      },
      boost::asio::detached);
  // run returns once the coroutine finishes, which makes drain synchronous.
  io.run();
  return out;
}

// The body has a comment-only event, an fs message, a CR LF event of another kind, CR-only lines
// with data that is not JSON, JSON split across two data lines, and a last event that never ends.
const std::string body =
    ": hello\n\n"
    "id: 1\ndata: {\"kind\":\"fs\",\"op\":\"save\",\"path\":\"/a.txt\"}\n\n"
    "id: 2\r\nevent: other\r\ndata: {\"kind\":\"share\",\"op\":\"save\",\"path\":\"/b\"}\r\n\r\n"
    "data: not json\rid: 3\r\r"
    "data: {\"kind\":\"fs\",\r\ndata: \"op\":\"mv\",\"path\":\"/x\",\"target\":\"/y\"}\n\n"
    "id: 4\ndata: {\"kind\":\"fs\",\"op\":\"rm\",\"path\":\"/gone\"}\n";  // never completed

// The unfinished last event yields nothing, and the body's end shows as "end".
const std::vector<std::string> expected = {
    "event id=-", "event id=1 save /a.txt", "event id=2", "event id=3", "event id=- mv /x -> /y", "end",
};

}  // namespace

TEST(WatchStream, EventsMessagesAndEnd) { EXPECT_EQ(drain({chunk(body)}), expected); }

TEST(WatchStream, SameEventsWhereverTheBodyIsSplit) {
  // Every cut, with an empty chunk between the halves, must give the same events. Cuts at 0 and at
  // the full size leave all the bytes in one chunk.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    EXPECT_EQ(drain({chunk(body.substr(0, cut)), chunk(""), chunk(body.substr(cut))}), expected)
        << "cut at " << cut;
  }
  std::deque<Piece> bytes;
  // The harshest split: one byte per chunk.
  for (char c : body) bytes.push_back(chunk(std::string(1, c)));
  EXPECT_EQ(drain(std::move(bytes)), expected);
}

TEST(WatchStream, ReturnsAfterOneEventKeepingTheRestOfTheChunk) {
  int reads = 0;
  // Three events in one chunk: the first three calls read the source once.
  auto out = drain({chunk("id: a\n\nid: b\n\nid: c\n\n")}, 3, &reads);
  EXPECT_EQ(out, (std::vector<std::string>{"event id=a", "event id=b", "event id=c"}));
  // The bytes left over after each event are kept for the next call instead of being read again.
  EXPECT_EQ(reads, 1);
}

TEST(WatchStream, Errors) {
  // The event before the failing read is still delivered, and then the transport error is
  // reported.
  EXPECT_EQ(
      drain({chunk("id: 1\n\n"), Piece(korvel_core::unexpected(error::HttpError{"timed out", "no data"}))}),
      (std::vector<std::string>{"event id=1",
                                R"(error Http(HttpError { text: "timed out", cause: "no data" }))"}));
  // Invalid UTF-8 surfaces as an Api error carrying the decoder's text.
  EXPECT_EQ(drain({chunk("data: \xFF\n\n")}),
            (std::vector<std::string>{R"(error Api("invalid UTF-8 in watch event"))"}));
  // 70000 bytes with no line end exceed the 65,536-byte limit.
  EXPECT_EQ(drain({chunk(std::string(70000, 'x'))}),
            (std::vector<std::string>{R"(error Api("watch event exceeds 64 KiB"))"}));
}

// Event 2's data starts with the mark, so it is not parsed into a message and shows only its id.
TEST(WatchStream, ByteOrderMarkOnlyAtTheStartOfTheBody) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string message = R"({"kind":"fs","op":"rm","path":"/a"})";
  // Split inside the first mark: it is still the start of the body.
  EXPECT_EQ(drain({chunk(bom.substr(0, 1)), chunk(bom.substr(1) + "id: 1\ndata: " + message + "\n\n" +
                                                  "id: 2\ndata: " + bom + message + "\n\n")}),
            (std::vector<std::string>{"event id=1 rm /a", "event id=2", "end"}));
}
