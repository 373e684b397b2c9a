/*
 * Decodes a watch stream one byte at a time into frames of event name, data and id. push gathers a
 * line until LF, CR or CR LF ends it, checks it as UTF-8, and passes it to field, which
 * accumulates the fields. An empty line hands the gathered fields to complete, which returns them
 * as a frame and clears them for the next event. Each push returns nothing, an error text, or a
 * finished frame.
 */
#include "korvel_core/remote/quorvanta/watch_decoder.hpp"

#include <string_view>

#include "korvel_core/utf8.hpp"

namespace korvel_core::remote::quorvanta {
namespace {
constexpr std::string_view bom = "\xEF\xBB\xBF";
}

bool valid_utf8(std::string_view bytes) { return utf8::valid(bytes); }

WatchDecoder::Step WatchDecoder::push(std::uint8_t byte) {
  const bool was_cr = after_cr_;
  after_cr_ = false;
  if (byte == '\n' && was_cr) return {};  // the second half of CR LF
  // count_ counts every byte of the current event, line ends included, and only complete resets
  // it.
  if (++count_ > limit) {
    // Nothing is stored and the count stays past the limit: the stream is
    // refused from here on.
    count_ = limit + 1;
    return std::string("watch event exceeds 64 KiB");
  }
  if (byte != '\n' && byte != '\r') {
    line_ += static_cast<char>(byte);
    return {};
  }
  // Remembered so that an LF right after this CR counts as the same line end.
  after_cr_ = byte == '\r';
  std::string line = std::move(line_);
  line_.clear();
  // The whole line is checked, so a multi-byte character is never judged in pieces.
  if (!valid_utf8(line)) return std::string("invalid UTF-8 in watch event");
  std::string_view rest = line;
  // Byte-order marks, repeated ones included, are stripped from the first line only.
  if (!bom_done_) {
    bom_done_ = true;
    while (rest.substr(0, bom.size()) == bom) rest.remove_prefix(bom.size());
  }
  // A first line holding only byte-order marks also ends an event.
  if (rest.empty()) return complete();
  field(rest);
  return {};
}

void WatchDecoder::field(std::string_view line) {
  std::string_view name = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one space is dropped, so "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    data_ += value;
    // complete removes only the last newline, so "data: a" then "data: b" give "a\nb".
    data_ += '\n';
  } else if (name == "event") {
    event_ = value;
  } else if (name == "id") {
    // An id holding a NUL is ignored, and the earlier id stays.
    if (value.find('\0') == std::string_view::npos) id_ = std::string(value);
  }
}

WatchDecoder::Step WatchDecoder::complete() {
  count_ = 0;
  WatchFrame frame{std::move(event_), std::move(data_), std::move(id_)};
  event_.clear();
  data_.clear();
  id_.reset();
  if (!frame.data.empty() && frame.data.back() == '\n') frame.data.pop_back();
  return frame;
}

}  // namespace korvel_core::remote::quorvanta
