#pragma once
// The OpenSSH known-hosts lookup behind the host-key check: whether the
// user's known_hosts file lists a host with exactly the key it presents. A
// deliberately small subset of the format: host patterns match byte for byte
// or as hashed names ("|1|salt|hash", HMAC-SHA1), with no wildcards, negation
// or markers, and a listed key of the same type that differs is a changed key
// whatever other lines say.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace korvel_core::remote::sftp::known_hosts {

enum class Answer {
  Listed,     // some matching line holds the key
  NotListed,  // no matching line holds a key of its type
  Changed,    // a matching line holds another key of the same type
  Failed,     // an undecodable key on a matching line, a read error, invalid UTF-8
};

// The text a host is looked up under: the host (without IPv6 brackets) for
// port 22, "[host]:port" for any other port, as OpenSSH writes them.
std::string host_text(std::string_view bare_host, std::uint16_t port);

// Looks the host up in the text of a known-hosts file. `key` is the server's
// public key in SSH wire form (its first field names its type).
Answer lookup(std::string_view file, std::string_view host_text, std::span<const std::uint8_t> key);

// The same over a file; one that cannot be opened counts as empty.
Answer lookup_file(const std::filesystem::path& file, std::string_view host_text,
                   std::span<const std::uint8_t> key);

}  // namespace korvel_core::remote::sftp::known_hosts
