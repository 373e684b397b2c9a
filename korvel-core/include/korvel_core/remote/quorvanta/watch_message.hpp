#pragma once
// WatchMessage: what one change-stream event's data says changed on the server.

#include <optional>
#include <string>
#include <string_view>

namespace korvel_core::remote::quorvanta {

struct WatchMessage {
  std::string kind;                   // only "fs" is acted on
  std::string op;                     // "save", "touch", "mkdir", "rm", "mv", or something to ignore
  std::string path;                   // for "mv": the source
  std::optional<std::string> target;  // for "mv": the destination

  friend bool operator==(const WatchMessage&, const WatchMessage&) = default;
};

// Exactly one message, with only JSON white space around it; anything else is
// simply not a message.
std::optional<WatchMessage> read_watch_message(std::string_view text);

}  // namespace korvel_core::remote::quorvanta
