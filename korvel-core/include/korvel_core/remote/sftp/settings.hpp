#pragma once
// What a connection is made with: whom to reach with which files, and the
// clocks that watch the server once it is up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvel_core::remote::sftp {

// Whom to reach and with which files.
struct Target {
  std::string host;  // as the address gives it (an IPv6 literal in brackets)
  std::uint16_t port = 22;
  std::string user;  // sent as it is, also when empty
  std::optional<std::filesystem::path> ssh_dir;  // keys and known_hosts; none: no keys, no known hosts
  bool insecure = false;                         // accept any host key
};

struct Clocks {
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
  unsigned keepalive_count_max = 3;
  // No packet from the server and no request sent for this long ends the connection.
  std::chrono::milliseconds inactivity{std::chrono::seconds(300)};
  // Requests waiting and no SFTP answer for this long ends the connection.
  std::chrono::milliseconds answer{std::chrono::seconds(120)};

  // How long the server may stay silent: (count + 1) keepalive intervals.
  std::chrono::milliseconds silence_limit() const { return keepalive_interval * (keepalive_count_max + 1); }
};

}  // namespace korvel_core::remote::sftp
