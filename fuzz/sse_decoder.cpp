// Any bytes as a change stream body, fed to the decoder byte by byte. Checks
// what the rest of the system relies on: frames hold valid UTF-8 and stay
// within the event limit, and once an event is too large every later byte is
// refused too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "korvel_core/remote/quorvanta/watch_decoder.hpp"
#include "korvel_core/remote/quorvanta/watch_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel_core::remote::quorvanta;
  WatchDecoder decoder;
  bool oversized = false;
  for (std::size_t i = 0; i < size; ++i) {
    auto step = decoder.push(data[i]);
    if (auto* frame = std::get_if<WatchFrame>(&step)) {
      if (oversized) std::abort();
      if (!valid_utf8(frame->data) || !valid_utf8(frame->event)) std::abort();
      if (frame->id && (!valid_utf8(*frame->id) || frame->id->find('\0') != std::string::npos)) std::abort();
      if (frame->data.size() + frame->event.size() > WatchDecoder::limit) std::abort();
      (void)read_watch_message(frame->data);
    } else if (auto* text = std::get_if<std::string>(&step)) {
      if (*text == "watch event exceeds 64 KiB") {
        oversized = true;
      } else if (*text != "invalid UTF-8 in watch event" || oversized) {
        std::abort();
      }
    } else if (oversized && !(data[i] == '\n' && i > 0 && data[i - 1] == '\r')) {
      // Only the LF of a CR LF pair escapes the count.
      std::abort();
    }
  }
  return 0;
}
