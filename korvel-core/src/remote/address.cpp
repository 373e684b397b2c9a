/*
 * Parses absolute URLs into Address parts and prints them back, treating the web's special schemes
 * more strictly. parse trims the text and strips tabs and newlines. It then reads the scheme,
 * requires an authority and splits out user info, host and port. IPv6 hosts are checked with
 * inet_pton and numeric IPv4 hosts by hand, and path, query and fragment are then split off and
 * percent-encoded. A port equal to the scheme's default is dropped, and origin and href rebuild
 * the text from the stored parts.
 */
#include "korvel_core/remote/address.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace korvel_core::remote::address {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// These schemes must have a host, and their backslashes count as slashes.
bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// file and non-special schemes have no default, so any explicit port on them is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Unexpected<error::UrlError> fail(std::string_view text) { return unexpected(error::UrlError{std::string(text)}); }

// Percent-encodes what may not stand in a URL component as written, keeping
// existing escapes, so that "/a b" and "/a%20b" both come out as "/a%20b".
std::string encode(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool plain = is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                 std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    // A valid %XX escape is copied as is, so encoding twice changes nothing, while a lone "%" or
    // "%zz" becomes "%25" plus the rest.
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]))
      plain = true;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      // Encoding is byte by byte, so a UTF-8 "é" becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The last label of a host decides whether it is meant as an IPv4 address.
bool looks_numeric(std::string_view host) {
  // A trailing dot is ignored: "1.2.3.4." is judged by "4".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  // A hex label such as "0x1f" also marks the host numeric; valid_ipv4 accepts only decimal parts,
  // so such a host is rejected.
  if (last.size() > 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) return true;
  for (char c : last)
    if (!is_digit(c)) return false;
  return true;
}

bool valid_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::string Address::origin() const {
  std::string out = scheme + "://";
  // A password without a user still gives ":pass@".
  if (!user.empty() || !password.empty()) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Address::href() const {
  // path is already encoded, and for special schemes it is never empty.
  std::string out = origin() + path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Expected<Address, error::UrlError> parse(std::string_view text) {
  // Leading and trailing C0 controls and blanks are not part of an address.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::string_view s = cleaned;

  Address a;
  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return fail("relative URL without a base");
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return fail("relative URL without a base");
  for (char c : s.substr(0, i)) a.scheme.push_back(lower(c));
  std::string_view rest = s.substr(i + 1);
  const bool is_special = special(a.scheme);

  if (rest.substr(0, 2) != "//") {
    if (is_special) return fail("empty host");
    return fail("relative URL without a base");
  }
  rest.remove_prefix(2);

  // The authority ends at the first "/", "?" or "#" ("\" too for the web's schemes).
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(is_special && rest[end] == '\\'))
    ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  // The last '@' ends the user info, and '@' is not escaped, so "u@v@host" has user "u@v"; the
  // first colon splits off the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = info.find(':');
    a.user = encode(info.substr(0, colon), "");
    if (colon != std::string_view::npos) a.password = encode(info.substr(colon + 1), "");
  }

  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // A bracketed host must parse as IPv6 and keeps its brackets; only ":port" may follow the
  // closing bracket.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    std::string inner(host.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return fail("invalid IPv6 address");
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid IPv6 address");
      port_text = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port_text = host.substr(colon + 1);
    host = host.substr(0, colon);
  }

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      // The check runs after each digit, so a long digit run stops before the value can overflow;
      // "65536" fails.
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return fail("invalid port number");
    }
    if (default_port(a.scheme) != port) a.port = static_cast<std::uint16_t>(port);
  }

  if (host.empty()) {
    if (is_special) return fail("empty host");
  } else if (host[0] == '[') {
    for (char c : host) a.host.push_back(lower(c));
  } else {
    for (unsigned char c : host) {
      // Any byte of 0x80 or above is refused, so an international name must already be in ASCII
      // form.
      if (c >= 0x80) return fail("invalid international domain name");
      if (c <= 0x20 || c == 0x7F ||
          std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
        return fail("invalid domain character");
      a.host.push_back(lower(static_cast<char>(c)));
    }
    if (is_special && looks_numeric(a.host)) {
      std::string_view h = a.host;
      if (!h.empty() && h.back() == '.') h.remove_suffix(1);
      if (!valid_ipv4(h)) return fail("invalid IPv4 address");
    }
  }

  std::string_view path = rest;
  std::optional<std::string_view> query, fragment;
  // The fragment is split off first, so a '?' after '#' stays in the fragment.
  if (auto hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string p(path);
  // Backslashes become slashes before encoding; in other schemes they come out as %5C.
  if (is_special)
    for (char& c : p)
      if (c == '\\') c = '/';
  a.path = encode(p, "/");
  if (a.path.empty() && is_special) a.path = "/";
  // Query and fragment leave '/' and '?' unescaped, while the path escapes '?'.
  if (query) a.query = encode(*query, "/?");
  if (fragment) a.fragment = encode(*fragment, "/?");
  return a;
}

}  // namespace korvel_core::remote::address
