/*
 * Feeds the watch event decoder one byte at a time and checks the frames and error texts it
 * yields. The cases cover field parsing, the three line-end forms, a leading byte order mark,
 * per-line UTF-8 checking and the 64 KiB per-event limit. decode() passes each byte to push and
 * keeps a step only if it holds a frame or an error text, so bytes that complete nothing add no
 * entry. A decoder passed in by the caller keeps its partial line and event between calls, and the
 * UTF-8 and limit tests depend on that.
 */
#include "korvel_core/remote/quorvanta/watch_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvel_core::remote::quorvanta::WatchDecoder;
using korvel_core::remote::quorvanta::WatchFrame;

namespace {

using Step = std::variant<WatchFrame, std::string>;  // a frame or an error text

std::vector<Step> decode(WatchDecoder& d, std::string_view bytes) {
  std::vector<Step> out;
  for (unsigned char b : bytes) {
    auto step = d.push(b);
    if (auto* f = std::get_if<WatchFrame>(&step)) out.emplace_back(std::move(*f));
    if (auto* e = std::get_if<std::string>(&step)) out.emplace_back(std::move(*e));
  }
  return out;
}

std::vector<Step> decode(std::string_view bytes) {
  WatchDecoder d;
  return decode(d, bytes);
}

// The arguments run data, id, event, while WatchFrame is built as event, data, id. An empty event
// means that no event field was seen.
WatchFrame frame(std::string data, std::optional<std::string> id = std::nullopt, std::string event = "") {
  return WatchFrame{std::move(event), std::move(data), std::move(id)};
}

// These must match the decoder's texts exactly, because steps compare by value.
const std::string utf8_error = "invalid UTF-8 in watch event";
const std::string size_error = "watch event exceeds 64 KiB";

}  // namespace

TEST(WatchDecoder, Fields) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::vector<Step> out;
  };
  // One leading space after the colon is dropped and a second is kept. A field without a colon has
  // an empty value, and data lines join with "\n". Each blank line ends an event, even an empty or
  // comment-only one. An id containing NUL is ignored, so "1" stays, and the last event field
  // wins. Field names are case-sensitive. Input with no blank line yields nothing.
  const Case cases[] = {
      {"data: {\"kind\":\"fs\"}\n\n", {frame("{\"kind\":\"fs\"}")}},
      {"data: a\ndata: b\n\n", {frame("a\nb")}},
      {"data\n\n", {frame("")}},
      {"data:\n\n", {frame("")}},
      {"data:  two\n\n", {frame(" two")}},
      {"data:x:y\n\n", {frame("x:y")}},
      {"data: a\ndata\n\n", {frame("a\n")}},
      {"id: 42\ndata: x\n\ndata: y\n\n", {frame("x", "42"), frame("y")}},
      {"id\n\n", {frame("", "")}},
      {"id: 1\nid: a\0b\n\n"s, {frame("", "1")}},
      {": keep-alive\n\n", {frame("")}},
      {"\n\n", {frame(""), frame("")}},
      {"retry: 10\ndata: a\n\n", {frame("a")}},
      {"event: add\nevent: rm\ndata: x\n\n", {frame("x", std::nullopt, "rm")}},
      {"Data: x\nDATA: y\n\n", {frame("")}},
      {"data: no end", {}},
      {"data: a\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << "input: " << c.in;
}

TEST(WatchDecoder, LineEnds) {
  // Each line-end form must give the same two frames.
  const std::vector<Step> expected = {frame("a\nb", "7", "e"), frame("")};
  for (std::string end : {"\n", "\r\n", "\r"}) {
    // Three line ends close the input: the first ends "data: b", the second ends the event, and
    // the third ends an empty one.
    std::string in = "id: 7" + end + "event: e" + end + "data: a" + end + "data: b" + end + end + end;
    EXPECT_EQ(decode(in), expected) << "line end of " << end.size() << " bytes";
  }
  // LF CR is two line ends, not one.
  EXPECT_EQ(decode("data: a\n\r"), (std::vector<Step>{frame("a")}));
  // Each CR LF pair counts as one line end, so three pairs give frame a and then one empty frame.
  EXPECT_EQ(decode("data: a\r\n\r\n\r\n"), (std::vector<Step>{frame("a"), frame("")}));
}

TEST(WatchDecoder, ByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(decode(bom + "data: a\n\n"), (std::vector<Step>{frame("a")}));
  // A doubled mark at the very start is also dropped.
  EXPECT_EQ(decode(bom + bom + "data: a\n\n"), (std::vector<Step>{frame("a")}));
  // After a mark, a blank line still ends an empty event.
  EXPECT_EQ(decode(bom + "\ndata: a\n\n"), (std::vector<Step>{frame(""), frame("a")}));
  // Only the first line is stripped.
  EXPECT_EQ(decode("data: a\n" + bom + "data: b\n\n"), (std::vector<Step>{frame("a")}));
  // After a leading blank line the mark is no longer at the start, so it joins the field name, the
  // line is ignored and the event is empty.
  EXPECT_EQ(decode("\n" + bom + "data: b\n\n"), (std::vector<Step>{frame(""), frame("")}));
  // Inside a value it is data.
  EXPECT_EQ(decode("data: " + bom + "\n\n"), (std::vector<Step>{frame(bom)}));
}

TEST(WatchDecoder, InvalidUtf8RefusesTheLineWhenItEnds) {
  WatchDecoder d;
  EXPECT_EQ(decode(d, "id: 5\ndata: a\ndata: x\xFFy"), std::vector<Step>{});
  // The refusal comes only when the line ends, not at the bad byte.
  EXPECT_EQ(decode(d, "\n"), std::vector<Step>{utf8_error});
  // The line is lost; what the event had collected before it stays.
  EXPECT_EQ(decode(d, "\n"), (std::vector<Step>{frame("a", "5")}));

  // Each of these byte sequences is refused on its own when its line ends.
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_EQ(decode("data: " + bad + "\n"), std::vector<Step>{utf8_error});
  }
  // Well-formed multi-byte text passes through unchanged.
  EXPECT_EQ(decode("data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n"),
            (std::vector<Step>{frame("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")}));
}

TEST(WatchDecoder, SixtyFourKibLimit) {
  // "data: " + payload + "\n" + "\n" is exactly the limit.
  const std::string payload(WatchDecoder::limit - 8, 'x');
  // "data: " is 6 bytes and the two line ends are 2, so limit - 8 payload bytes make exactly the
  // limit.
  const std::string exact = "data: " + payload + "\n\n";
  ASSERT_EQ(exact.size(), WatchDecoder::limit);
  {
    WatchDecoder d;
    EXPECT_EQ(decode(d, exact), (std::vector<Step>{frame(payload)}));
    // The count starts again after a frame.
    EXPECT_EQ(decode(d, exact), (std::vector<Step>{frame(payload)}));
  }
  {
    // CR LF counts once, so the same event with CR LF line ends also fits.
    WatchDecoder d;
    // This input is limit + 2 bytes long, but with each CR LF counted once it comes to exactly the
    // limit.
    EXPECT_EQ(decode(d, "data: " + payload + "\r\n\r\n"), (std::vector<Step>{frame(payload)}));
  }
  {
    WatchDecoder d;
    // One extra byte makes limit + 1 bytes.
    const std::string over = "data: x" + payload + "\n\n";
    auto steps = decode(d, over);
    // The 65,537th byte (the closing line end) is refused, and so is every later one.
    EXPECT_EQ(steps, std::vector<Step>{size_error});
    // Once over the limit the decoder stays failed: each of the 11 later bytes yields the error
    // again.
    EXPECT_EQ(decode(d, "\n\ndata: a\n\n"), std::vector<Step>(6 + 5, size_error));
  }
  {
    // Comments and ignored fields count too.
    WatchDecoder d;
    // One colon plus limit - 1 bytes fill the limit, so the line end is the byte that goes over
    // it.
    std::string in = ":" + std::string(WatchDecoder::limit - 1, 'c') + "\n";
    EXPECT_EQ(decode(d, in), std::vector<Step>{size_error});
  }
}
