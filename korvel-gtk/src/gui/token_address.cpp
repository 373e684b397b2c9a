/*
 * Decides whether a browser address has reached the server's token path, and derives the address
 * used for cookies. Both parse through url::parse and refuse opaque paths.
 */
#include "korvel_gtk/gui/token_address.hpp"

#include <vector>

#include "korvel_core/remote/url.hpp"

namespace korvel_gtk::gui::token_address {
namespace {

namespace url = korvel_core::remote::url;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A return of -1 marks a character that is not a hex digit, so decode keeps a bad escape as it
  // is.
  return -1;
}

std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // For example, "a%2Fb" gives "a/b". Because segments splits before decoding, an encoded slash
    // stays inside one segment. A trailing "%4" is kept literally.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The decoded segments of a serialised path: "/a/%62/" gives "a", "b", "".
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool reached(std::string_view server, std::string_view address) {
  auto base = url::parse(server);
  auto at = url::parse(address);
  if (!base || !at || base->opaque_path || at->opaque_path) return false;
  if (base->scheme != at->scheme || base->host != at->host || base->port != at->port) return false;
  // The server's own path ends without a slash once normalised; one typed
  // with a trailing empty segment means the same folder.
  auto want = segments(base->path);
  while (!want.empty() && want.back().empty()) want.pop_back();
  for (const char* s : {"api", "session", "token"}) want.emplace_back(s);
  auto got = segments(at->path);
  // Scheme, host and port were compared above; this compares the path segment by segment as a
  // prefix.
  if (got.size() < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (got[i] != want[i]) return false;
  return true;
}

std::optional<std::string> cookie_address(std::string_view server) {
  auto base = url::parse(server);
  if (!base || base->opaque_path) return std::nullopt;
  base->query.reset();
  base->fragment.reset();
  std::string path = base->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  base->path = path + "/api/";
  return base->str();
}

}  // namespace korvel_gtk::gui::token_address
