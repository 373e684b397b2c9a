#pragma once
// Server addresses as both backends read them: an absolute URL checked the
// way a web browser's URL parser checks it, with the same failure texts, and
// written back in a form that libcurl and the SSH code can use unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::address {

struct Address {
  std::string scheme;  // lower case
  std::string user;    // percent-encoded as written
  std::string password;
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;  // percent-encoded; "/" when a special scheme had none
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // scheme "://" [user [":" password] "@"] host [":" port], without the path.
  std::string origin() const;
  std::string href() const;
};

// Fails with the parser's texts: "relative URL without a base" (no scheme),
// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "invalid international domain name".
// An address without "//" after its scheme cannot take path segments and is
// refused as well.
Expected<Address, error::UrlError> parse(std::string_view text);

}  // namespace korvel_core::remote::address
