/*
 * Checks the address parser against browser-style parsing by reducing each input to one string:
 * the serialised address, or "!" followed by the failure text. Success and failure cases then
 * share one table. The other tests cover the fields of a parsed address, including the opaque-path
 * form a bare host:port turns into. They also cover appending escaped path segments, and how a
 * parser failure reads once wrapped as a remote error.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/url.hpp"

using namespace korvel_core::remote;

namespace {

// The serialised address, or "!" and the parser's failure text.
std::string outcome(std::string_view text) {
  auto parsed = url::parse(text);
  // The "!" prefix keeps failure texts apart from serialised addresses in the single expected
  // column.
  return parsed ? parsed->str() : "!" + parsed.error().text;
}

}  // namespace

// For http, https and file, scheme and host are lowercased, default ports dropped, dot segments
// resolved (also written as %2e), backslashes read as slashes, tabs and newlines removed and outer
// spaces trimmed. Other schemes such as sftp keep the host's case and get no slash added.
TEST(Url, ParsesLikeABrowser) {
  // out is either the expected serialisation or "!" and the expected failure text, matching what
  // outcome returns.
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.com:443/a/./b/../c", "https://example.com/a/c"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://h:8443/x y/\"q\"", "https://h:8443/x%20y/%22q%22"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a/.", "https://h/a/"},
      {"https://h/../../x", "https://h/x"},
      {"https://h\\a\\b", "https://h/a/b"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\\\example.com", "https://example.com/"},
      {"https://u:p@h/", "https://u:p@h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://h/?q=a b'#f g", "https://h/?q=a%20b%27#f%20g"},
      {"https://h/p\xc3\xa4th", "https://h/p%C3%A4th"},
      {"  https://h/  \t", "https://h/"},
      {"ht\ntps://h/\r", "https://h/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://3232235521/", "http://192.168.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"https://h:/", "https://h/"},
      {"https:///x", "https://x/"},
      {"https://B\xc3\xbc"
       "cher.de/",
       "https://xn--bcher-kva.de/"},
      {"https://m\xc3\xbcnchen.example/", "https://xn--mnchen-3ya.example/"},
      {"localhost:8080", "localhost:8080"},
      {"sftp://user@host:2222/~/dir/", "sftp://user@host:2222/~/dir/"},
      {"sftp://Host", "sftp://Host"},
      {"sftp:///x", "sftp:///x"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:/.//x", "foo:/.//x"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"file://localhost/etc", "file:///etc"},
      // Failures, with the parser's texts.
      {"example.com", "!relative URL without a base"},
      {"", "!relative URL without a base"},
      {"/path", "!relative URL without a base"},
      {"1http://x", "!relative URL without a base"},
      {"https://", "!empty host"},
      {"https:", "!empty host"},
      {"https://:443/", "!empty host"},
      {"https://u@/", "!empty host"},
      {"sftp://:22/", "!empty host"},
      {"https://h:65536/", "!invalid port number"},
      {"https://h:99999/", "!invalid port number"},
      {"https://h:12a/", "!invalid port number"},
      {"sftp://h:99999", "!invalid port number"},
      {"http://192.168.0.257/", "!invalid IPv4 address"},
      {"http://1.2.3.4.5/", "!invalid IPv4 address"},
      {"http://foo.09/", "!invalid IPv4 address"},
      {"http://0x100000000/", "!invalid IPv4 address"},
      {"http://[1::2::3]/", "!invalid IPv6 address"},
      {"http://[::1/", "!invalid IPv6 address"},
      {"http://[::1.2.3]/", "!invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "!invalid IPv6 address"},
      {"https://ex ample.com/", "!invalid domain character"},
      {"https://a<b/", "!invalid domain character"},
      {"https://a%25b/", "!invalid domain character"},
      {"https://a%00b/", "!invalid domain character"},
      {"sftp://ho st/", "!invalid domain character"},
      {"https://\xff.com/", "!invalid international domain name"},
      {"https://a\xc2\x80.com/", "!invalid international domain name"},
      // The host is read before the port, so a bad host is reported even
      // when the port is bad as well.
      {"https://ex ample.com:99999/", "!invalid domain character"},
      {"http://1.2.3.4.5:99999/", "!invalid IPv4 address"},
      {"http://[1::2::3]:x/", "!invalid IPv6 address"},
      {"https://\xff.com:65536/", "!invalid international domain name"},
      {"sftp://ho st:99999/", "!invalid domain character"},
      {"https://h:1:2/", "!invalid port number"},
      {"https://h:+1/", "!invalid port number"},
      {"sftp://h:22\\x", "!invalid port number"},
      {"https://h:00000000000000000443/", "https://h/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.0x10/", "http://1.0.0.16/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.65535/", "http://1.2.255.255/"},
      {"http://1.2.65536/", "!invalid IPv4 address"},
      {"http://1..2/", "!invalid IPv4 address"},
      {"http://00x1/", "http://00x1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::1.2.3.4.5]/", "!invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "!invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "!invalid IPv6 address"},
      {"http://[::1%25eth0]/", "!invalid IPv6 address"},
      {"http://[12345::]/", "!invalid IPv6 address"},
      {"http://a^b/", "!invalid domain character"},
      {"http://a%2Fb/", "!invalid domain character"},
      {"sftp://a%zz/", "sftp://a%zz/"},
      // A file address has no port and no user: the whole authority is the host.
      {"file://host:80/x", "!invalid domain character"},
      {"file://u@host/x", "!invalid domain character"},
      {"file://HOST/x", "file://host/x"},
      // ... except a drive letter, which starts the path.
      {"file://C:/x", "file:///C:/x"},
      {"file://c|/x", "file:///c:/x"},
      {"file:///C|/x/../..", "file:///C:/"},
      {"file:C|", "file:///C:"},
      {"file:///a/C|", "file:///a/C|"},
  };
  // The input is printed with each mismatch, as the table rows carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.out) << "input: " << c.in;
}

TEST(Url, Parts) {
  // The brackets stay part of host, the path keeps its leading slash and the ~ segment, and query
  // and fragment are stored without their ? and #.
  auto u = url::parse("sftp://me:secret@[::1]:2022/~/files?x#y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "sftp");
  EXPECT_EQ(u->username, "me");
  EXPECT_EQ(u->password, "secret");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 2022);
  EXPECT_EQ(u->path, "/~/files");
  EXPECT_EQ(u->query, "x");
  EXPECT_EQ(u->fragment, "y");
  EXPECT_FALSE(u->opaque_path);

  // With no // after the colon, localhost is taken as the scheme, so everything after it is an
  // opaque path and no host is set.
  auto opaque = url::parse("localhost:8080/api");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->host, std::nullopt);
  EXPECT_EQ(opaque->path, "8080/api");
}

TEST(Url, PushSegment) {
  struct Case {
    const char* base;
    std::vector<std::string> segments;
    const char* out;
  };
  const Case cases[] = {
      {"https://h", {"api", "files", "ls"}, "https://h/api/files/ls"},
      {"https://h/prefix", {"api"}, "https://h/prefix/api"},
      {"https://h/p?x=1#f", {"api"}, "https://h/p/api?x=1#f"},
      {"https://h", {"a/b c%\\?#"}, "https://h/a%2Fb%20c%25%5C%3F%23"},
      {"sftp://h", {"x"}, "sftp://h/x"},
      {"localhost:8080", {"x"}, "localhost:8080"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.base);
    ASSERT_TRUE(u) << c.base;
    // Segments are appended one at a time, in the order listed.
    for (const auto& s : c.segments) u->push_segment(s);
    EXPECT_EQ(u->str(), c.out);
  }
}

TEST(Url, FailureAsRemoteError) {
  // With no scheme the text is relative, and with no base to resolve it against the parse fails.
  auto parsed = url::parse("server.example");
  ASSERT_FALSE(parsed);
  // Wrapping the parser's error as a Url error makes its text read "invalid url: " followed by the
  // parser's own text.
  const error::Error e = error::Url{parsed.error()};
  EXPECT_EQ(e.to_string(), "invalid url: relative URL without a base");
}
