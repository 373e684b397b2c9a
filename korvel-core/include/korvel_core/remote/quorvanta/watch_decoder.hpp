#pragma once
// The decoder of the server-sent event stream that carries the server's change
// notices: a pure state machine fed one byte at a time, so the transport only
// pumps bytes into it. It keeps the standard's line and field rules, but
// refuses bytes that are not UTF-8 and events over 64 KiB instead of growing
// without bound, and keeps no id from one event to the next.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace korvel_core::remote::quorvanta {

struct WatchFrame {
  std::string event;              // the last "event" field; empty when none
  std::string data;               // the "data" fields joined by "\n"
  std::optional<std::string> id;  // the last accepted "id" field of this event

  friend bool operator==(const WatchFrame&, const WatchFrame&) = default;
};

class WatchDecoder {
 public:
  // Every counted byte of one event, line ends included, up to this many.
  static constexpr std::uint64_t limit = 65536;

  // Nothing yet, a completed event, or an error text ("watch event exceeds
  // 64 KiB", "invalid UTF-8 in watch event").
  using Step = std::variant<std::monostate, WatchFrame, std::string>;

  Step push(std::uint8_t byte);

 private:
  Step complete();
  void field(std::string_view line);

  std::string line_;
  std::string event_;
  std::string data_;  // each value followed by "\n"
  std::optional<std::string> id_;
  std::uint64_t count_ = 0;  // bytes since the last frame
  bool after_cr_ = false;
  bool bom_done_ = false;
};

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view bytes);

}  // namespace korvel_core::remote::quorvanta
