#pragma once
// Parsing of server addresses the way browsers parse URLs (the WHATWG URL
// standard, without a base), so that the addresses a user types, the texts of
// the parser's failures and the serialised paths are the ones a browser and
// the server agree on. Boost.URL follows RFC 3986 and differs in exactly the
// places that matter here (spaces, ports past 65535, "." and ".." segments).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::url {

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised; absent without an authority
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // serialised: "/a/b" for hierarchical URLs, the opaque text otherwise
  bool opaque_path = false;           // "mailto:x", "localhost:8080": no segments can be appended
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;  // http, https, ws, wss, ftp or file

  // Appends one path segment, percent-encoded so that it stays one segment.
  // A path of "/" alone gets no doubled slash. No effect on an opaque path,
  // nor for the segments "." and "..".
  void push_segment(std::string_view segment);

  // The whole address.
  std::string str() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Failure texts: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base",
// "URLs more than 4 GB are not supported".
Expected<Url, error::UrlError> parse(std::string_view text);

}  // namespace korvel_core::remote::url
