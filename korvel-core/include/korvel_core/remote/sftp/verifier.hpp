#pragma once
// Verifier: the judgement of a server's host key, made once per connection
// after the key exchange and before any sign-in. Strict and read-only: unless
// the insecure setting is on, only a key that the user's known_hosts already
// lists for the host goes ahead. Nothing is written and nothing is logged; a
// key that differs from the one listed is told apart from a key not listed,
// since only the first can mean that someone is in between.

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

enum class Verdict {
  Accepted,
  Unknown,  // not listed, or the list could not be read
  Changed,  // the list holds another key of the same type for the host
};

struct Verifier {
  std::string host;  // as the address gives it; an IPv6 literal keeps its brackets here
  std::optional<std::filesystem::path> known_hosts;
  std::uint16_t port = 22;
  bool insecure = false;

  // Never an error of its own.
  Verdict check_host_key(const HostKey& key) const;
};

}  // namespace korvel_core::remote::sftp
