// Whether the sign-in page has reached the session-token address, compared
// as parsed addresses: the engine reports where it is in its own spelling,
// which differs from what the user typed in case, default ports and
// percent-encoding.

#include <gtest/gtest.h>

#include <string>

#include "korvel_gtk/gui/token_address.hpp"

namespace {

using korvel_gtk::gui::token_address::cookie_address;
using korvel_gtk::gui::token_address::reached;

// One row: the server address as the user typed it, the address the engine reports, and whether
// the two count as the token address.
struct Case {
  const char* server;
  // Rows also hold strings that are no address of the server at all, such as "about:blank" or an
  // empty string, and these must give false rather than fail.
  const char* address;
  bool reached;
};

TEST(TokenAddress, ComparesParsedAddresses) {
  // The rows expect the server's own path to be followed by exactly /api/session/token, as whole
  // path segments: "/drive" against "/drive2/..." is false. After that path, a query, a fragment
  // or a trailing slash still counts as reached, but the path inside a query ("login?next=...") or
  // with an encoded slash ("%2F") does not.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/session/token", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/session/token?from=login", true},
      {"https://example.com", "https://example.com/api/session/token#top", true},
      {"https://example.com", "https://example.com/api/session/token/", true},
      // What the user typed, against what the engine reports.
      {"https://Example.COM", "https://example.com/api/session/token", true},
      {"HTTPS://example.com", "https://example.com/api/session/token", true},
      {"https://example.com:443", "https://example.com/api/session/token", true},
      {"http://localhost:80", "http://localhost/api/session/token", true},
      {"https://example.com/my drive", "https://example.com/my%20drive/api/session/token", true},
      {"https://example.com/%7Euser", "https://example.com/~user/api/session/token", true},
      {"https://example.com", "https://example.com/api/%73ession/token", true},
      {"https://Bücher.example", "https://xn--bcher-kva.example/api/session/token", true},
      {"http://[::1]:8080", "http://[0:0::1]:8080/api/session/token", true},
      {"https://example.com/drive", "https://example.com/drive/api/session/token", true},
      // Somewhere else.
      {"https://example.com", "https://example.com:8443/api/session/token", false},
      {"https://example.com:8443", "https://example.com/api/session/token", false},
      {"https://example.com", "http://example.com/api/session/token", false},
      {"https://example.com", "https://example.org/api/session/token", false},
      {"https://example.com", "https://example.com.evil.example/api/session/token", false},
      {"https://example.com/drive", "https://example.com/api/session/token", false},
      {"https://example.com/drive", "https://example.com/drive2/api/session/token", false},
      {"https://example.com", "https://example.com/api/session/tokens", false},
      {"https://example.com", "https://example.com/api/session", false},
      {"https://example.com", "https://example.com/api/session%2Ftoken", false},
      {"https://example.com", "https://example.com/login?next=/api/session/token", false},
      {"https://example.com", "about:blank", false},
      {"https://example.com", "", false},
      {"https://", "https:///api/session/token", false},
  };
  // Each failure names both strings, so the failing row can be told apart from the rest.
  for (const auto& c : cases) EXPECT_EQ(reached(c.server, c.address), c.reached) << c.server << " at " << c.address;
}

TEST(TokenAddress, CookiesAreAskedForUnderTheServersApiFolder) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/"},
      {"HTTPS://Example.COM:443/Drive", "https://example.com/Drive/api/"},
      {"https://example.com/", "https://example.com/api/"},
      {"https://", std::nullopt},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(cookie_address(server), want) << server;
}

}  // namespace
