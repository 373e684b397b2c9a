#pragma once
// Where an "sftp://" address points: the host to connect to, the port, the
// user to sign in as and the base folder below the login folder, and how the
// server paths of remote operations map onto the relative paths sent to the
// SFTP server.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::sftp {

struct Address {
  // As the URL parser serialises it: an IPv6 literal keeps its brackets.
  std::string host;
  std::uint16_t port = 22;
  // As written (percent escapes stay); may be empty. A password is ignored.
  std::string user;
  // Relative to the login folder: never starts with "/" or "~/", never ends
  // with "/"; empty for the login folder itself.
  std::string root;

  friend bool operator==(const Address&, const Address&) = default;
};

// Parses the whole address, scheme included. Fails with `Url` when the URL
// parser refuses it, with Api "missing host" when it names no host.
Expected<Address, error::Error> parse_address(std::string_view text);

// The host without the brackets of an IPv6 literal: the name to resolve, and
// the text OpenSSH writes into known_hosts ("::1", "[::1]:2222").
std::string bare_host(std::string_view host);

// The SFTP path of a server path ("/a/b.txt", "/a/", "/"): the root and the
// path trimmed of its outer slashes, the empty ones left out, joined by "/";
// "." when both are empty. Inner separators are kept as they come.
std::string remote_path(std::string_view root, std::string_view server_path);

}  // namespace korvel_core::remote::sftp
