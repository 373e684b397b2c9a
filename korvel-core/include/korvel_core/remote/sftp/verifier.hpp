#pragma once
// Verifier: the judgement of a server's host key, made once per connection
// after the key exchange and before any sign-in. Strict and read-only: unless
// the insecure setting is on, only a key that the user's known_hosts already
// lists for the host goes ahead. Nothing is written, nothing is logged, and
// every refusal looks the same to the caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel_core::remote::sftp {

// The key the server presented, in SSH wire form.
struct HostKey {
  std::vector<std::uint8_t> blob;
  bool certificate = false;  // an OpenSSH host certificate
};

struct Verifier {
  std::string host;  // as the address gives it; an IPv6 literal keeps its brackets here
  std::optional<std::filesystem::path> known_hosts;
  std::uint16_t port = 22;
  bool insecure = false;

  // Accept or reject; never an error of its own.
  bool check_host_key(const HostKey& key) const;
};

}  // namespace korvel_core::remote::sftp
