// The Quorvanta client against the in-process test server: what goes on the
// wire for every operation, what comes back, and how each failure maps.

#include "korvel_core/remote/quorvanta.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/detached.hpp>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "korvel_core/file_stream.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/quorvanta/http_date.hpp"
#include "korvel_core/remote/quorvanta/watch_stream.hpp"
#include "support/print_error.hpp"
#include "support/quorvanta_server.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using korvel_core::remote::error::Error;
using korvel_core::remote::quorvanta::Quorvanta;
using korvel_test::Fault;
using korvel_test::QuorvantaServer;
using korvel_test::RecordedRequest;
using korvel_test::run;
namespace err = korvel_core::remote::error;
namespace q = korvel_core::remote::quorvanta;

// Copies the bytes into a string so that range and thumbnail results compare directly against text
// literals.
std::string text(const korvel_core::remote::stream::Bytes& b) { return std::string(b.begin(), b.end()); }

// Sets both the access and the modification time to `t` whole seconds. A failed ASSERT here
// returns only from this helper, so the calling test goes on with whatever time the file had.
void set_mtime(const std::filesystem::path& p, std::time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Each test gets its own temporary folder served by its own in-process server, so the recorded
// requests and injected faults of one test never reach another.
class QuorvantaTest : public ::testing::Test {
 protected:
  // `dir` is declared before `server`, so it is built first and `dir.path()` is already valid when
  // the server is given it as its root.
  QuorvantaTest() : server(QuorvantaServer::Options{.root = dir.path()}) {}

  // The default token matches what the fixture's server accepts, so requests from this client pass
  // its bearer check. A failure to build the client is only recorded as a failed expectation, so
  // the rest of the test relies on it succeeding.
  Quorvanta client(std::string token = "test-token", korvel_core::remote::http::Limits limits = {}) {
    auto c = Quorvanta::make(server.url(), std::move(token), false, limits);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // The only request the server saw.
  RecordedRequest only_request() {
    // Tests that call this expect exactly one request since the last clear, so a second request,
    // such as a retry, shows up as a failure.
    auto all = server.requests();
    EXPECT_EQ(all.size(), 1u);
    // With nothing recorded it hands back an empty record, so the caller's checks fail on blank
    // fields instead of reading from an empty vector.
    return all.empty() ? RecordedRequest{} : all.front();
  }

  korvel_test::TempDir dir;
  QuorvantaServer server;
};

// Every request carries the same framing: identification, bearer, the
// client's own User-Agent and Accept, and nothing libcurl would add by itself.
TEST_F(QuorvantaTest, FramesEveryRequestAlike) {
  // The folder must exist so that both the listing and the mkdir inside it succeed and their
  // framing can be compared.
  std::filesystem::create_directory(dir / "docs");
  auto c = client();
  ASSERT_TRUE(run(c.ls("/docs/")).has_value());
  ASSERT_TRUE(run(c.mkdir("/docs/new/")).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A set of the ids seen: two requests that shared an id would leave only one entry here.
  std::set<std::string> ids;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("X-Requested-With"), "SDKHttpRequest");
    auto id = r.header("X-Request-Id");
    ASSERT_TRUE(id);
    // Each id must be exactly 32 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
    ids.insert(*id);
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(r.header("User-Agent"), "Quorvanta/0.1.0 (linux; x86_64)");
    EXPECT_EQ(r.header("Accept"), "*/*");
    // None of these headers may appear, because the server must see only the headers the client
    // sets itself.
    EXPECT_FALSE(r.header("Accept-Encoding"));
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_FALSE(r.header("Content-Type"));
  }
  EXPECT_EQ(ids.size(), 2u) << "request ids must be fresh";
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/files/ls?path=%2Fdocs%2F");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/files/mkdir?path=%2Fdocs%2Fnew%2F");
  // The mkdir request has no body, yet it states a zero length explicitly rather than leaving the
  // length open.
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
}

TEST_F(QuorvantaTest, QueryValuesAreFormEncodedAndKeepTheirOrder) {
  // The source mixes a space, `&`, `=`, a non-ASCII letter, the unreserved marks and `+`. The
  // target shows each one's fate: space becomes `+`, `~` becomes `%7E`, `+` becomes `%2B`, `*-._`
  // stay as they are, and the letter becomes its UTF-8 bytes.
  const std::string from = "/a b&c=d/é*-._~+";
  const std::string to = "/x%y";
  std::filesystem::create_directory(dir / "a b&c=d");
  korvel_test::write_file(dir / "a b&c=d" / "é*-._~+", "x");
  auto c = client();
  ASSERT_TRUE(run(c.mv(from, to)).has_value());
  auto r = only_request();
  // The parameters go out in call order, `from` before `to`, and `%` in the destination is escaped
  // as `%25`.
  EXPECT_EQ(r.target, "/api/files/mv?from=%2Fa+b%26c%3Dd%2F%C3%A9*-._%7E%2B&to=%2Fx%25y");
  ASSERT_EQ(r.query.size(), 2u);
  // The server's decoded query must give back the exact original strings, so no character was lost
  // or changed on the way.
  EXPECT_EQ(r.query[0], std::make_pair(std::string("from"), from));
  EXPECT_EQ(r.query[1], std::make_pair(std::string("to"), to));
  // The move really happened on disk under a name that contains `%`.
  EXPECT_EQ(korvel_test::read_file(dir / "x%y"), "x");
}

// Every character a file name may hold travels inside the one "path" value:
// nothing of it may end the value, start a fragment or read as a blank.
TEST_F(QuorvantaTest, PathsTravelWholeInTheQuery) {
  struct Case {
    std::string path;
    std::string query;
  };
  // Each case pins the escaped form of one troublesome character: a literal `+`, a `%`, an
  // embedded `&path=`, `#` and `?`, multibyte UTF-8, trailing slashes and the marks `'!()`.
  const Case cases[] = {
      {"/a b", "path=%2Fa+b"},
      {"/a+b", "path=%2Fa%2Bb"},
      {"/100%", "path=%2F100%25"},
      {"/x&path=/y", "path=%2Fx%26path%3D%2Fy"},
      {"/#frag?q", "path=%2F%23frag%3Fq"},
      {"/ü/日", "path=%2F%C3%BC%2F%E6%97%A5"},
      {"/d/sub/", "path=%2Fd%2Fsub%2F"},
      {"/~'!()", "path=%2F%7E%27%21%28%29"},
  };
  auto c = client();
  for (const auto& k : cases) {
    server.clear_requests();
    // Nothing exists in the served folder, so every stat is NotFound, and only the request's shape
    // is under test. Stat uses the cat endpoint, as the target check below shows.
    EXPECT_EQ(run(c.stat(k.path)).error(), Error(err::NotFound{})) << k.path;
    auto r = only_request();
    EXPECT_EQ(r.target, "/api/files/cat?" + k.query) << k.path;
    ASSERT_EQ(r.query.size(), 1u) << k.path;
    // The decoded value equals the whole path, so no case split into a second parameter or got cut
    // at `#`.
    EXPECT_EQ(r.query[0].second, k.path);
  }
}

TEST_F(QuorvantaTest, AddressPrefixAndTrailingSlashes) {
  struct Case {
    std::string suffix;
    std::string target;
  };
  // Trailing slashes on the base address are dropped, however many there are, while a path prefix
  // is kept in front of `/api`.
  for (const Case& k :
       {Case{"/prefix///", "/prefix/api/files/ls?path=%2F"}, Case{"", "/api/files/ls?path=%2F"},
        Case{"/", "/api/files/ls?path=%2F"}, Case{"/a/b", "/a/b/api/files/ls?path=%2F"}}) {
    server.clear_requests();
    // Built with the default limits; only the address suffix differs between cases.
    auto c = Quorvanta::make(server.url() + k.suffix, "test-token", false);
    ASSERT_TRUE(c);
    (void)run(c->ls("/"));
    EXPECT_EQ(only_request().target, k.target) << k.suffix;
  }
}

// With an empty token every operation, the change stream included, fails as NotAuthenticated
// without sending anything.
TEST_F(QuorvantaTest, EmptyTokenSendsNothing) {
  auto c = client("");
  const Error expected = err::NotAuthenticated{};
  EXPECT_EQ(run(c.ls("/")).error(), expected);
  EXPECT_EQ(run(c.stat("/f")).error(), expected);
  EXPECT_EQ(run(c.cat("/f")).error(), expected);
  EXPECT_EQ(run(c.save("/f", korvel_test::memory_stream("x"), std::nullopt)).error(), expected);
  EXPECT_EQ(run(c.mkdir("/x/")).error(), expected);
  EXPECT_EQ(run(c.logout()).error(), expected);
  EXPECT_EQ(run(c.watch({})).error(), expected);
  // No request reached the server, so the check happens before any connection is made.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(QuorvantaTest, StatusMapping) {
  struct Case {
    int status;
    Error expected;
  };
  // 401 and 403 both become PermissionDenied, 404 NotFound and 412 PreconditionFailed. Every other
  // status is an Api error carrying the status and its reason phrase. 599 has no known phrase, so
  // a placeholder text stands in its place.
  const Case cases[] = {
      {401, err::PermissionDenied{}},
      {403, err::PermissionDenied{}},
      {404, err::NotFound{}},
      {412, err::PreconditionFailed{}},
      {400, Error(korvel_core::remote::error::Api{"unexpected status 400 Bad Request", 400u})},
      {409, Error(korvel_core::remote::error::Api{"unexpected status 409 Conflict", 409u})},
      {500, Error(korvel_core::remote::error::Api{"unexpected status 500 Internal Server Error", 500u})},
      {503, Error(korvel_core::remote::error::Api{"unexpected status 503 Service Unavailable", 503u})},
      {599, Error(korvel_core::remote::error::Api{"unexpected status 599 <unknown status code>", 599u})},
  };
  auto c = client();
  for (const auto& k : cases) {
    // The fault is injected before each call so that the call's single request gets that status.
    server.inject("POST", "/api/files/rm", Fault{.status = k.status});
    auto r = run(c.rm("/x"));
    ASSERT_FALSE(r) << k.status;
    EXPECT_EQ(r.error(), k.expected) << k.status << ": " << r.error().to_string();
  }
  // 200, 204 and 206 all count as success for a delete.
  for (int ok : {200, 204, 206}) {
    server.inject("POST", "/api/files/rm", Fault{.status = ok});
    auto r = run(c.rm("/x"));
    EXPECT_TRUE(r) << ok << (r ? "" : r.error().to_string());
  }
}

// A 3xx answer is returned as an Api error with its status. The count of two requests below shows
// that neither `Location` was fetched.
TEST_F(QuorvantaTest, RedirectsAreNotFollowed) {
  server.inject("GET", "/api/files/ls",
                Fault{.status = 302, .headers = {{"Location", "/api/files/ls?path=%2F"}}});
  server.inject("POST", "/api/files/mkdir", Fault{.status = 301, .headers = {{"Location", "/about"}}});
  auto c = client();
  auto ls = run(c.ls("/"));
  ASSERT_FALSE(ls);
  EXPECT_EQ(ls.error(), Error(korvel_core::remote::error::Api{"unexpected status 302 Found", 302u}));
  auto mk = run(c.mkdir("/d/"));
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error(), Error(korvel_core::remote::error::Api{"unexpected status 301 Moved Permanently", 301u}));
  EXPECT_EQ(server.requests().size(), 2u);
}

// The probe reads the `X-Powered-By` header of `/about`. The prefix is case-sensitive and needs
// its slash, a non-ASCII byte or a missing header means NotQuorvanta, and a 404 page still gives a
// version. The blank and tab cases pin exactly where the version word is cut.
TEST_F(QuorvantaTest, ProbeReadsTheVersionWord) {
  struct Case {
    std::optional<std::string> header;
    int status;
    std::optional<std::string> version;  // none: NotQuorvanta
  };
  const Case cases[] = {
      {"Quorvanta/3.1.4 (build 7)", 200, "3.1.4"},
      {"Quorvanta/", 200, ""},
      {"Quorvanta/   ", 200, "   "},
      {"Quorvanta/\t7.0\tx", 200, "7.0"},
      {"Quorvanta/9.9 (not found page)", 404, "9.9"},
      {"quorvanta/1.0", 200, std::nullopt},
      {"Quorvanta", 200, std::nullopt},
      {"nginx", 200, std::nullopt},
      {"Quorvanta/1.0 \x80", 200, std::nullopt},
      {std::nullopt, 200, std::nullopt},
  };
  // The empty token also lets the check at the end confirm that no probe sent an `Authorization`
  // header.
  auto c = client("");  // the probe needs no token
  for (const auto& k : cases) {
    Fault f{.status = k.status};
    if (k.header) f.headers.emplace_back("X-Powered-By", *k.header);
    server.inject("GET", "/about", f);
    auto r = run(c.probe());
    if (k.version) {
      ASSERT_TRUE(r) << k.header.value_or("-") << ": " << r.error().to_string();
      EXPECT_EQ(*r, *k.version);
    } else {
      ASSERT_FALSE(r) << k.header.value_or("-");
      EXPECT_EQ(r.error(), Error(err::NotQuorvanta{}));
    }
  }
  // The real page.
  auto real = run(c.probe());
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, "2.4.1");
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.target, "/about");
    EXPECT_FALSE(r.header("Authorization"));
  }
}

// Two entries come back, the subfolder and the file. The file's size of 5 comes from "hello" and
// its time from `set_mtime`, an empty folder lists as empty, and a missing one is NotFound.
TEST_F(QuorvantaTest, ListsAFolder) {
  std::filesystem::create_directories(dir / "top" / "sub");
  korvel_test::write_file(dir / "top" / "file.txt", "hello");
  set_mtime(dir / "top" / "file.txt", 1'700'000'000);
  std::filesystem::create_directory(dir / "empty");
  auto c = client();
  auto listing = run(c.ls("/top/"));
  ASSERT_TRUE(listing) << listing.error().to_string();
  ASSERT_EQ(listing->size(), 2u);
  std::map<std::string, korvel_core::remote::file::FileInfo> by_name;
  for (auto& e : *listing) by_name[e.name] = e;
  EXPECT_TRUE(by_name.at("sub").is_dir);
  EXPECT_FALSE(by_name.at("file.txt").is_dir);
  EXPECT_EQ(by_name.at("file.txt").size, 5u);
  EXPECT_EQ(by_name.at("file.txt").mtime, std::chrono::system_clock::from_time_t(1'700'000'000));
  auto empty = run(c.ls("/empty/"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = run(c.ls("/nowhere/"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error(err::NotFound{}));
}

// A 200 answer with an HTML body fails JSON parsing. The error text is checked only by its prefix,
// since the parser's own message follows it.
TEST_F(QuorvantaTest, ListingFaultsAreApiErrors) {
  auto c = client();
  server.inject("GET", "/api/files/ls", Fault{.status = 200, .body = "<html>oops</html>"});
  auto html = run(c.ls("/"));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().to_string().rfind("api error: invalid json response: ", 0), 0u)
      << html.error().to_string();
  // Valid JSON whose `status` field is not a success becomes an Api error naming that status, even
  // though the results list is present.
  server.inject("GET", "/api/files/ls", Fault{.status = 200, .body = R"({"status":"denied","results":[]})"});
  auto denied = run(c.ls("/"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), Error::api("status: denied"));
  // A body cut short is an unreadable answer, not a shorter listing.
  server.inject("GET", "/api/files/ls", Fault{.truncate_after = 3});
  auto cut = run(c.ls("/"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string().rfind("api error: invalid json response: ", 0), 0u)
      << cut.error().to_string();
}

// Stat is answered from a HEAD request's headers: the name is the last path segment, a folder's
// trailing slash is dropped, and the root's name is empty.
TEST_F(QuorvantaTest, StatReadsTheHeaders) {
  std::filesystem::create_directories(dir / "a" / "b");
  korvel_test::write_file(dir / "a" / "f.bin", std::string(1234, 'x'));
  set_mtime(dir / "a" / "f.bin", 1'600'000'000);
  auto c = client();
  auto f = run(c.stat("/a/f.bin"));
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->name, "f.bin");
  EXPECT_EQ(f->size, 1234u);
  EXPECT_FALSE(f->is_dir);
  EXPECT_EQ(f->mtime, std::chrono::system_clock::from_time_t(1'600'000'000));
  EXPECT_EQ(server.requests().back().method, "HEAD");
  auto d = run(c.stat("/a/b/"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "b");
  EXPECT_TRUE(d->is_dir);
  auto root = run(c.stat("/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(run(c.stat("/missing")).error(), Error(err::NotFound{}));
}

// `info_of` turns headers into a FileInfo. Content-Length takes a leading `+` and values up to the
// largest 64-bit number; one more, a sign alone, a negative or a stray letter gives no size. Only
// an exact lowercase `inode/directory` with no parameters marks a folder, and the first matching
// header wins whatever the case of its name. Last-Modified must parse: the same date with a wrong
// weekday is refused.
TEST(InfoOf, HeaderValues) {
  using korvel_core::remote::http::Headers;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> size;
    bool is_dir;
    bool has_time;
  };
  const Case cases[] = {
      {{{"Content-Length", "+12"}}, 12, false, false},
      {{{"content-length", "-1"}}, std::nullopt, false, false},
      {{{"Content-Length", "1a"}}, std::nullopt, false, false},
      {{{"Content-Length", "18446744073709551615"}}, 18446744073709551615u, false, false},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt, false, false},
      {{{"Content-Length", "+"}}, std::nullopt, false, false},
      {{{"Content-Type", "inode/directory"}}, std::nullopt, true, false},
      {{{"CONTENT-TYPE", "inode/directory"}, {"Content-Type", "text/plain"}}, std::nullopt, true, false},
      {{{"Content-Type", "inode/directory; charset=x"}}, std::nullopt, false, false},
      {{{"Content-Type", "INODE/DIRECTORY"}}, std::nullopt, false, false},
      {{{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}, std::nullopt, false, true},
      {{{"Last-Modified", "Mon, 06 Nov 1994 08:49:37 GMT"}}, std::nullopt, false, false},
      {{{"Last-Modified", "yesterday"}}, std::nullopt, false, false},
  };
  for (const auto& k : cases) {
    Headers h;
    for (const auto& [n, v] : k.headers) h.add(n, v);
    auto info = q::info_of("/d/name/", h);
    EXPECT_EQ(info.name, "name");
    EXPECT_EQ(info.size, k.size) << k.headers[0].second;
    EXPECT_EQ(info.is_dir, k.is_dir) << k.headers[0].second;
    EXPECT_EQ(info.mtime.has_value(), k.has_time) << k.headers[0].second;
    // Headers carry no permissions, so every capability is granted.
    EXPECT_TRUE(info.can_read && info.can_write && info.can_rename && info.can_move && info.can_delete);
  }
  // A name without any slash is the whole input, and empty headers give no size, folder flag or
  // time.
  EXPECT_EQ(q::info_of("plain", {}).name, "plain");
}

// 300000 bytes of a repeating pattern are drained completely, and the download's info is taken
// from the answer's headers.
TEST_F(QuorvantaTest, DownloadsStreamTheWholeFile) {
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  korvel_test::write_file(dir / "big.txt", content);
  auto c = client();
  auto dl = run(c.cat("/big.txt"));
  ASSERT_TRUE(dl) << dl.error().to_string();
  EXPECT_EQ(dl->info.name, "big.txt");
  EXPECT_EQ(dl->info.size, content.size());
  auto got = run(korvel_test::drain(*dl->body));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes, content);
  EXPECT_EQ(only_request().target, "/api/files/cat?path=%2Fbig.txt");
}

// A connection that ends before the announced length is an error chunk, never
// a shorter file that looks complete.
TEST_F(QuorvantaTest, ADroppedConnectionMidBodyIsAnError) {
  // The fault cuts the 200000-byte answer after at most 70000 bytes. The body stream reports an
  // error of kind Other wrapping an Http error, instead of simply ending.
  korvel_test::write_file(dir / "f", std::string(200000, 'z'));
  auto c = client();
  server.inject("GET", "/api/files/cat", Fault{.truncate_after = 70000});
  auto dl = run(c.cat("/f"));
  ASSERT_TRUE(dl);
  auto got = run(korvel_test::drain(*dl->body));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), korvel_core::IoError::Kind::Other);
  ASSERT_TRUE(got.error->remote());
  EXPECT_TRUE(got.error->remote()->is<err::Http>());
  EXPECT_LE(got.bytes.size(), 70000u);
  // The next request works on a fresh connection.
  EXPECT_TRUE(run(c.stat("/f")));
}

TEST_F(QuorvantaTest, RangedReads) {
  // Ranges are inclusive: 3 to 7 gives five bytes, "34567", and is sent as `bytes=3-7`.
  std::string content = "0123456789abcdefghij";
  korvel_test::write_file(dir / "r", content);
  auto c = client();
  auto part = run(c.cat_range("/r", 3, 7));
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_EQ(text(*part), "34567");
  EXPECT_EQ(only_request().header("Range"), "bytes=3-7");

  // A 200 answer to a range request means the server ignored the range, so it is an error rather
  // than the whole file taken as the part.
  server.inject("GET", "/api/files/cat", Fault{.status = 200, .body = content});
  auto ignored = run(c.cat_range("/r", 0, 1));
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error(), Error::api("range ignored: 200 OK"));
  server.inject("GET", "/api/files/cat", Fault{.status = 416});
  auto unsatisfiable = run(c.cat_range("/r", 100, 200));
  ASSERT_FALSE(unsatisfiable);
  EXPECT_EQ(unsatisfiable.error(), Error(korvel_core::remote::error::Api{"unexpected status 416 Range Not Satisfiable", 416u}));

  // The server's own answers at the end of the file: a range running past it
  // comes back short, whole and complete (the caller compares the length);
  // one starting past it is refused.
  auto tail = run(c.cat_range("/r", 15, 99));
  ASSERT_TRUE(tail) << tail.error().to_string();
  EXPECT_EQ(text(*tail), "fghij");
  auto last = run(c.cat_range("/r", 19, 19));
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(text(*last), "j");
  EXPECT_EQ(run(c.cat_range("/r", 20, 30)).error(),
            Error(korvel_core::remote::error::Api{"unexpected status 416 Range Not Satisfiable", 416u}));
  korvel_test::write_file(dir / "empty", "");
  EXPECT_EQ(run(c.cat_range("/empty", 0, 0)).error(),
            Error(korvel_core::remote::error::Api{"unexpected status 416 Range Not Satisfiable", 416u}));
}

// A range answer cut off before its announced length is a failed read, never
// a shorter range.
TEST_F(QuorvantaTest, ARangeCutShortIsAnError) {
  // The range 10000 to 59999 is 50000 bytes, and the answer is cut after 30000. The client reports
  // an Http error instead of handing back a short buffer.
  korvel_test::write_file(dir / "r", std::string(100000, 'r'));
  auto c = client();
  server.inject("GET", "/api/files/cat", Fault{.truncate_after = 30000});
  auto part = run(c.cat_range("/r", 10000, 59999));
  ASSERT_FALSE(part) << "got " << part->size() << " bytes";
  EXPECT_TRUE(part.error().is<err::Http>()) << part.error().to_string();
  EXPECT_EQ(only_request().header("Range"), "bytes=10000-59999");
  // The same read without the fault returns all 50000 bytes, so the failed attempt left the client
  // usable.
  auto whole = run(c.cat_range("/r", 10000, 59999));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->size(), 50000u);
}

// Header values come from outside (file names, the token): a line break in
// one must never reach the wire, where it would add headers of its own.
TEST_F(QuorvantaTest, LineBreaksInHeaderValuesAreRefused) {
  // A CR LF pair, a lone LF or a NUL inside the copy source is refused as an Http error. The same
  // holds for a token containing CR LF, whose error text must not repeat the token.
  auto c = client();
  // A short delta body; its content does not matter, only how the request is framed.
  korvel_core::remote::stream::Bytes body{'r', 's', 2, '6'};
  const auto base = std::chrono::system_clock::from_time_t(0);
  for (const std::string& source :
       {std::string("/a\r\nX-Evil: 1"), std::string("/a\nX-Evil: 1"), std::string("/a\0b", 4)}) {
    auto r = run(c.save_delta("/t", korvel_test::memory_stream(std::string(body.begin(), body.end())), base, source));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<err::Http>()) << r.error().to_string();
  }
  const std::string token = "secret\r\nX-Evil: 1";
  auto forged = client(token);
  auto r = run(forged.ls("/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::Http>()) << r.error().to_string();
  EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos) << r.error().to_string();
  // Nothing was sent for any of the refused values.
  EXPECT_TRUE(server.requests().empty());
  // The same client goes on working with sound values.
  EXPECT_TRUE(run(c.save_delta("/t", korvel_test::memory_stream(std::string(body.begin(), body.end())), base, std::string("/a b/é"))).error().is<err::Api>());
  EXPECT_EQ(server.requests().back().header("X-Copy-Source"), "/a b/é");
}

// The test server's thumbnail is a fixed prefix followed by the file's name, and the request adds
// `thumbnail=true` after the path.
TEST_F(QuorvantaTest, Thumbnails) {
  korvel_test::write_file(dir / "pic.jpg", "jpeg");
  auto c = client();
  auto thumb = run(c.thumbnail("/pic.jpg"));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(text(*thumb), "\x89PNG\r\n\x1a\npic.jpg");
  auto r = only_request();
  EXPECT_EQ(r.target, "/api/files/cat?path=%2Fpic.jpg&thumbnail=true");
}

// With the delta media type, parameters allowed, the body's last 32 bytes are the digest and the
// rest is the signature: 44 bytes give 12 and 60 give 28, while 43 bytes are refused as truncated.
// Any other type, however close, is a whole download.
TEST_F(QuorvantaTest, DeltaDownloadAnswers) {
  const std::string sig_type(q::delta_media_type);
  auto c = client();
  struct Case {
    std::string type;
    std::size_t body;
    std::optional<std::size_t> signature;  // none: whole answer, 0: truncated
  };
  const Case cases[] = {
      {sig_type, 43, 0},
      {sig_type, 44, 12},
      {sig_type + "; version=2", 60, 28},
      {"application/octet-stream", 50, std::nullopt},
      {"application/vnd.quorvanta.delta", 50, std::nullopt},
  };
  for (const auto& k : cases) {
    std::string body(k.body, 's');
    // Byte i of the last 32 is set to i, so the digest check can compare each byte with its index.
    for (std::size_t i = 0; i < 32; ++i) body[body.size() - 32 + i] = static_cast<char>(i);
    server.inject("GET", "/api/files/cat",
                  Fault{.status = 200, .body = body, .headers = {{"Content-Type", k.type}}});
    auto r = run(c.cat_delta("/f"));
    if (k.signature == 0u) {
      ASSERT_FALSE(r) << k.type;
      EXPECT_EQ(r.error(), Error::api("truncated signature"));
      continue;
    }
    ASSERT_TRUE(r) << k.type;
    if (k.signature) {
      auto* sig = std::get_if<q::Signature>(&*r);
      ASSERT_TRUE(sig) << k.type;
      EXPECT_EQ(sig->signature.size(), *k.signature);
      for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(sig->digest[i], i);
    } else {
      auto* whole = std::get_if<q::Download>(&*r);
      ASSERT_TRUE(whole) << k.type;
      EXPECT_EQ(run(korvel_test::drain(*whole->body)).bytes, body);
    }
  }
  // Every such download asks for the delta type in `Accept`.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Accept"), sig_type);
}

// Just over 3 MiB of patterned bytes go out chunked, with no length, type, Expect or precondition
// header. The result is the answer's Last-Modified, which matches the stored file's modification
// time in whole seconds.
TEST_F(QuorvantaTest, UploadsStreamChunked) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  korvel_test::write_file(dir / "local.bin", content);
  std::filesystem::create_directory(dir / "srv");
  auto c = client();
  auto body = korvel_core::file_stream(dir / "local.bin");
  ASSERT_TRUE(body);
  auto saved = run(c.save("/srv/up.bin", std::move(*body), std::nullopt));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(korvel_test::read_file(dir / "srv" / "up.bin"), content);
  ASSERT_TRUE(*saved) << "the answer's Last-Modified";
  struct stat st {};
  ASSERT_EQ(::stat((dir / "srv" / "up.bin").c_str(), &st), 0);
  EXPECT_EQ(**saved, std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
  auto r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/files/cat?path=%2Fsrv%2Fup.bin");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("If-Unmodified-Since"));
  EXPECT_EQ(r.body_size, content.size());
}

// An empty file is still an upload: the chunked body ends at once.
TEST_F(QuorvantaTest, UploadsAnEmptyFile) {
  // An empty local file still replaces the server's content; the recorded body size is zero.
  korvel_test::write_file(dir / "local.empty", "");
  korvel_test::write_file(dir / "target", "old content");
  auto c = client();
  auto body = korvel_core::file_stream(dir / "local.empty");
  ASSERT_TRUE(body);
  auto saved = run(c.save("/target", std::move(*body), std::nullopt));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(korvel_test::read_file(dir / "target"), "");
  EXPECT_EQ(only_request().body_size, 0u);
}

TEST_F(QuorvantaTest, ConditionalUploads) {
  korvel_test::write_file(dir / "doc", "server version");
  set_mtime(dir / "doc", 1'700'000'100);
  auto c = client();
  // The base is 1'700'000'000 seconds plus 700 ms, and the header carries whole seconds only. That
  // is 100 s older than the file's time of 1'700'000'100, so the server answers 412 and keeps its
  // copy.
  const auto base = std::chrono::system_clock::from_time_t(1'700'000'000) + 700ms;
  auto refused = run(c.save("/doc", korvel_test::memory_stream("mine"), base));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(err::PreconditionFailed{}));
  EXPECT_EQ(korvel_test::read_file(dir / "doc"), "server version");
  EXPECT_EQ(server.requests().back().header("If-Unmodified-Since"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // A base equal to the file's time passes the check, and the save replaces the content.
  auto accepted = run(c.save("/doc", korvel_test::memory_stream("mine"),
                             std::chrono::system_clock::from_time_t(1'700'000'100)));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(korvel_test::read_file(dir / "doc"), "mine");
  // A new file is expected not to exist yet: the epoch as the base.
  auto fresh =
      run(c.save("/new", korvel_test::memory_stream("n"), std::chrono::system_clock::from_time_t(0)));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(server.requests().back().header("If-Unmodified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// A 201 with no Last-Modified is still a success, but it yields no time.
TEST_F(QuorvantaTest, AnAnswerWithoutLastModifiedGivesNoTime) {
  auto c = client();
  server.inject("POST", "/api/files/cat", Fault{.status = 201});
  auto r = run(c.save("/x", korvel_test::memory_stream("abc"), std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// A local read failure aborts the request: the server never sees a complete
// body and the target stays as it was.
TEST_F(QuorvantaTest, AFailingUploadStreamAbortsTheRequest) {
  korvel_test::write_file(dir / "keep", "original");
  auto c = client();
  std::string content(600000, 'q');
  // The stream fails after 200000 of its 600000 bytes. The request ends as an Http error whose
  // text names the read failure, and the server's file is unchanged.
  auto r = run(c.save("/keep", korvel_test::memory_stream(content, {.fail_after = 200000}), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::Http>()) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("injected read failure"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(korvel_test::read_file(dir / "keep"), "original");
}

// The delta check sends a single OPTIONS request to `/api/files/save` and keeps the answer for the
// client's lifetime, so the second call sends nothing.
TEST_F(QuorvantaTest, DeltaProbeAsksOnce) {
  auto c = client();
  EXPECT_TRUE(run(c.delta_supported()));
  EXPECT_TRUE(run(c.delta_supported()));
  auto r = only_request();
  EXPECT_EQ(r.method, "OPTIONS");
  EXPECT_EQ(r.target, "/api/files/save");
  EXPECT_EQ(r.header("Authorization"), "Bearer test-token");

  struct Case {
    Fault fault;
    bool expected;
  };
  const std::string type(q::delta_media_type);
  // Support needs the delta type, matched exactly and case-sensitively, somewhere in the
  // `Accept-Post` list; the answer's status does not matter. A missing list means no support.
  const Case cases[] = {
      {Fault{.status = 404, .headers = {{"Accept-Post", "text/plain, " + type + ", image/png"}}}, true},
      {Fault{.status = 204, .headers = {{"Accept-Post", "application/octet-stream"}}}, false},
      {Fault{.status = 204, .headers = {{"Accept-Post", "APPLICATION/VND.QUORVANTA.DELTA.RDIFF"}}}, false},
      {Fault{.status = 204}, false},
  };
  for (const auto& k : cases) {
    server.clear_requests();
    server.inject("OPTIONS", "/api/files/save", k.fault);
    // A fresh client for each case, since the earlier client has already kept its answer.
    auto fresh = client();
    EXPECT_EQ(run(fresh.delta_supported()), k.expected);
    EXPECT_EQ(run(fresh.delta_supported()), k.expected);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The failure is a connection closed without an answer: a failure that needs
// no clock, so that a loaded machine cannot turn it into another one.
TEST_F(QuorvantaTest, AFailedDeltaProbeIsNoAndIsNotRepeated) {
  auto c = client();
  // The server closes the connection without answering. The probe counts as no, and that answer is
  // kept, so it is not asked again.
  server.inject("OPTIONS", "/api/files/save", Fault{.hang_up = true});
  EXPECT_FALSE(run(c.delta_supported()));
  EXPECT_FALSE(run(c.delta_supported()));
  EXPECT_EQ(server.requests().size(), 1u);
  // A client without a token also answers no.
  auto anonymous = client("");
  EXPECT_FALSE(run(anonymous.delta_supported()));
}

TEST_F(QuorvantaTest, DeltaUploadFraming) {
  auto c = client();
  // The injected answer carries a fixed Last-Modified, and the save's result is that date parsed.
  server.inject("POST", "/api/files/cat",
                Fault{.status = 200, .headers = {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}});
  korvel_core::remote::stream::Bytes body{'r', 's', 2, '6', 0};
  auto r =
      run(c.save_delta("/t", korvel_test::memory_stream(std::string(body.begin(), body.end())), std::chrono::system_clock::from_time_t(784111777), std::string("/base")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, q::http_date::parse("Sun, 06 Nov 1994 08:49:37 GMT"));
  auto req = only_request();
  EXPECT_EQ(req.target, "/api/files/cat?path=%2Ft");
  EXPECT_EQ(req.header("Content-Type"), q::delta_media_type);
  EXPECT_EQ(req.header("If-Unmodified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(req.header("X-Copy-Source"), "/base");
  // Streamed as it is computed: chunked, the bytes unchanged.
  EXPECT_EQ(req.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(req.body, std::string(body.begin(), body.end()));

  server.clear_requests();
  server.inject("POST", "/api/files/cat", Fault{.status = 412});
  // Without a copy source no `X-Copy-Source` header is sent, and a 412 maps to PreconditionFailed.
  auto refused = run(c.save_delta("/t", korvel_test::memory_stream(std::string(body.begin(), body.end())), std::chrono::system_clock::from_time_t(0), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(err::PreconditionFailed{}));
  EXPECT_FALSE(only_request().header("X-Copy-Source"));
}

// A second mkdir of the same folder conflicts with 409. Moving a folder carries its contents with
// it, removing it takes its contents too, and removing or moving something missing is NotFound.
TEST_F(QuorvantaTest, FolderOperations) {
  auto c = client();
  ASSERT_TRUE(run(c.mkdir("/d/")));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
  auto again = run(c.mkdir("/d/"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error(korvel_core::remote::error::Api{"unexpected status 409 Conflict", 409u}));
  korvel_test::write_file(dir / "d" / "f", "1");
  ASSERT_TRUE(run(c.mv("/d/", "/e/")));
  EXPECT_EQ(korvel_test::read_file(dir / "e" / "f"), "1");
  ASSERT_TRUE(run(c.rm("/e/")));
  EXPECT_FALSE(std::filesystem::exists(dir / "e"));
  EXPECT_EQ(run(c.rm("/e/")).error(), Error(err::NotFound{}));
  EXPECT_EQ(run(c.mv("/gone", "/x")).error(), Error(err::NotFound{}));
  // Every folder operation is a POST.
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "POST");
}

TEST_F(QuorvantaTest, LogoutEndsTheSession) {
  auto c = client();
  ASSERT_TRUE(run(c.logout()));
  auto r = server.requests().back();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.target, "/api/session");
  // After logout the token is refused; 401 and 403 both map to PermissionDenied.
  EXPECT_EQ(run(c.ls("/")).error(), Error(err::PermissionDenied{}));
}

TEST_F(QuorvantaTest, ConnectionsAreReused) {
  korvel_test::write_file(dir / "f", "x");
  auto c = client();
  // Each download body is drained before the next request, so that the connection is free to be
  // reused.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run(c.stat("/f")));
    auto dl = run(c.cat("/f"));
    ASSERT_TRUE(dl);
    (void)run(korvel_test::drain(*dl->body));
  }
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.remote_port);
  // All ten requests came from one client port, which means they shared one connection.
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(QuorvantaTest, ConcurrentRequestsOnOneClient) {
  // Each file has its own size and letter, so a body delivered to the wrong coroutine shows up as
  // a mismatch.
  for (int i = 0; i < 8; ++i)
    korvel_test::write_file(dir / std::to_string(i), std::string(100000 + i, 'a' + i));
  auto c = client();
  boost::asio::io_context ctx;
  int done = 0;
  for (int i = 0; i < 8; ++i) {
    // Eight downloads run at the same time on one io_context through the one shared client.
    boost::asio::co_spawn(
        ctx,
        [&c, i, &done]() -> boost::asio::awaitable<void> {
          auto dl = co_await c.cat(fmt::format("/{}", i));
          EXPECT_TRUE(dl);
          if (!dl) co_return;
          auto got = co_await korvel_test::drain(*dl->body);
          EXPECT_EQ(got.bytes, std::string(100000 + i, 'a' + i));
          ++done;
        },
        boost::asio::detached);
  }
  // `run` returns once every coroutine has finished, and `done` counts the ones that received the
  // whole of their file.
  ctx.run();
  EXPECT_EQ(done, 8);
}

}  // namespace
