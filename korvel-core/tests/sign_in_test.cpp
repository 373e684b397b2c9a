/*
 * Table-driven tests for three sign-in helpers: normalize_server trims and completes a server
 * address, login_url builds the sign-in link from it, and assemble_token joins split session
 * cookies into one token. Each test walks its case array and reports the failing input.
 */
#include "korvel_core/remote/quorvanta/sign_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvel_core/remote/normalize_server.hpp"

using korvel_core::remote::normalize_server;
using korvel_core::remote::quorvanta::assemble_token;
using korvel_core::remote::quorvanta::login_url;

TEST(NormalizeServer, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  files.example.com//  ", "https://files.example.com"},
      {"\t\n\v\f\r files.example.com \r\n", "https://files.example.com"},
      // U+00A0, U+3000 before; U+2028, U+0085 after.
      {"\xc2\xa0\xe3\x80\x80"
       "files.example.com\xe2\x80\xa8\xc2\x85",
       "https://files.example.com"},
      {"files.example.com\xe2\x80\x8b",
       "https://files.example.com\xe2\x80\x8b"},  // U+200B is not white space
      {"a b", "https://a b"},
      {"HTTP://Host:8080/Path/", "HTTP://Host:8080/Path"},
      {"sftp://u@h:22///", "sftp://u@h:22"},
      {"Https://x", "Https://x"},
      {"host/path?next=a://b", "host/path?next=a://b"},
      {"host?q=1/", "https://host?q=1"},
      {"", "https:"},
      {" \t ", "https:"},
      {"https://", "https:"},
      {"///", "https:"},
      // Bytes that are not UTF-8 are never taken for white space.
      {"\x85host\xa0", "https://\x85host\xa0"},
      {"host\xc2", "https://host\xc2"},
      // Nor are overlong forms of white space.
      {"\xc0\xa0host\xe0\x80\xa0", "https://\xc0\xa0host\xe0\x80\xa0"},
      {"\xe0\x82\x85host\xf0\x80\x80\xa0", "https://\xe0\x82\x85host\xf0\x80\x80\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server(c.in), c.out) << "input: " << c.in;
}

TEST(LoginUrl, Cases) {
  struct Case {
    const char* server;
    const char* out;
  };
  // The server's path, percent-encoded and with dot segments resolved, is put before
  // "/api/session/token" in next, while the base stays as given. So "/x/.." gives
  // next=/api/session/token. An address that cannot be parsed has an empty path.
  const Case cases[] = {
      {"https://files.example.com", "https://files.example.com/login?next=/api/session/token"},
      {"https://files.example.com:8443/quorvanta",
       "https://files.example.com:8443/quorvanta/login?next=/quorvanta/api/session/token"},
      {"https://h/my files", "https://h/my files/login?next=/my%20files/api/session/token"},
      {"https://h/x/..", "https://h/x/../login?next=/api/session/token"},
      {"https://:1", "https://:1/login?next=/api/session/token"},
      {"not a url", "not a url/login?next=/api/session/token"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_url(c.server), c.out) << c.server;
}

TEST(AssembleToken, Cases) {
  using Cookies = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Cookies cookies;
    const char* token;
  };
  // Only "auth" with an optional decimal index is used. A bare name counts as 0, leading zeros and
  // one "+" are allowed, and the highest index is 4294967295. Values are joined in a stable sort
  // by index, so "auth9" comes before "auth10". Every other name is ignored.
  const Case cases[] = {
      {{{"auth2", "C"}, {"auth", "A"}, {"auth1", "B"}}, "ABC"},
      {{{"auth0", "second"}, {"auth", "first"}}, "secondfirst"},  // equal indexes keep their order
      {{{"auth", "first"}, {"auth0", "second"}}, "firstsecond"},
      {{{"auth10", "K"}, {"auth9", "J"}, {"auth007", "G"}, {"auth+8", "H"}}, "GHJK"},
      {{{"auth4294967295", "max"}, {"auth", "a"}}, "amax"},
      {{{"authx", "x"},
        {"Auth1", "x"},
        {"auth-1", "x"},
        {"auth99999999999", "x"},
        {"auth4294967296", "x"},
        {"auth+", "x"},
        {"aut", "x"},
        {"auth1 ", "x"},
        {"auth++1", "x"},
        {"session", "x"}},
       ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(assemble_token(c.cookies), c.token);
}
