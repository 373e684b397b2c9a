// The remote handle: which backend an address makes, what the builder keeps
// from the saved session, and the answers of the SFTP side.

#include "korvel_core/remote/remote.hpp"

#include <gtest/gtest.h>

#include "korvel_core/config.hpp"
#include "support/print_error.hpp"
#include "support/quorvanta_server.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"
#include "support/tempdir.hpp"

namespace {

using korvel_core::remote::Remote;
using korvel_core::remote::RemoteBuilder;
using korvel_core::remote::error::Error;
using korvel_test::run;
namespace err = korvel_core::remote::error;

// With nothing saved in the data directory, the builder's url, token and insecure are empty or
// false. Building then fails on the empty address with the parser's relative-URL error.
TEST(RemoteBuilder, StartsFromTheSavedSession) {
  korvel_test::TempDir data;
  auto empty = Remote::builder(data.path());
  EXPECT_EQ(empty.url(), "");
  EXPECT_EQ(empty.token(), "");
  EXPECT_FALSE(empty.insecure());
  auto built = std::move(empty).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), Error(err::Url{err::UrlError{"relative URL without a base"}}));
  EXPECT_EQ(built.error().to_string(), "invalid url: relative URL without a base");

  // Saves a session whose address is marked insecure, so every builder below starts from it.
  korvel_core::config::update(data.path(),
                              korvel_core::config::Session{"https://files.example", "tok", true});
  auto saved = Remote::builder(data.path());
  EXPECT_EQ(saved.url(), "https://files.example");
  EXPECT_EQ(saved.token(), "tok");
  EXPECT_TRUE(saved.insecure());

  // A set address keeps the saved token only when its text equals the saved one exactly: a
  // trailing slash alone drops it. A token set by the caller wins either way.
  EXPECT_EQ(Remote::builder(data.path()).url("https://files.example").token(), "tok");
  EXPECT_EQ(Remote::builder(data.path()).url("https://files.example/").token(), "");
  EXPECT_EQ(Remote::builder(data.path()).url("https://other.example").token("new").token(), "new");

  // The insecure flag belongs to the saved address alone: any other address,
  // typed or from the environment, gets the usual checks.
  struct Case {
    const char* url;
    bool insecure;
  };
  for (const Case& k : {Case{"https://files.example", true}, Case{"https://files.example/", false},
                        Case{"https://other.example", false}, Case{"sftp://files.example", false}}) {
    auto builder = Remote::builder(data.path()).url(k.url);
    EXPECT_EQ(builder.insecure(), k.insecure) << k.url;
    auto built = std::move(builder).token("t").build();
    ASSERT_TRUE(built) << k.url;
    // Whichever backend the address builds, the flag it got must match the builder's.
    const bool backend = built->quorvanta() ? built->quorvanta()->insecure() : built->sftp()->insecure();
    EXPECT_EQ(backend, k.insecure) << k.url;
  }

  // The saved flag reaches the backend without any caller setting it.
  auto remote = Remote::builder(data.path()).build();
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->quorvanta());
  EXPECT_TRUE(remote->quorvanta()->insecure());
}

TEST(RemoteBuilder, ChoosesTheBackendByTheTextBeforeTheFirstSchemeSeparator) {
  struct Case {
    const char* url;
    bool sftp;
  };
  const Case cases[] = {
      {"sftp://host/data", true},   {"sftp://user@host:2222/", true}, {"SFTP://host/data", false},
      {"xsftp://host/data", false}, {"https://host/sftp://x", false}, {"http://127.0.0.1:8080", false},
  };
  for (const auto& k : cases) {
    auto remote = RemoteBuilder(k.url, "token", false).build();
    ASSERT_TRUE(remote) << k.url << ": " << remote.error().to_string();
    EXPECT_EQ(remote->sftp() != nullptr, k.sftp) << k.url;
    EXPECT_EQ(remote->quorvanta() != nullptr, !k.sftp) << k.url;
  }
}

TEST(RemoteBuilder, AddressErrors) {
  struct Case {
    const char* url;
    Error expected;
  };
  const Case cases[] = {
      {"files.example", err::Url{err::UrlError{"relative URL without a base"}}},
      {"https://", err::Url{err::UrlError{"empty host"}}},
      {"https://host:70000", err::Url{err::UrlError{"invalid port number"}}},
      {"sftp:///data", Error::api("missing host")},
      {"sftp://host:99999/", err::Url{err::UrlError{"invalid port number"}}},
  };
  for (const auto& k : cases) {
    auto remote = RemoteBuilder(k.url, "token", false).build();
    ASSERT_FALSE(remote) << k.url;
    EXPECT_EQ(remote.error(), k.expected) << k.url;
  }
}

// The SFTP backend keeps host, port and user apart, and its root drops the leading ~/ and trailing
// slash. The insecure flag passed to the builder reaches it.
TEST(Sftp, ReadsTheAddress) {
  auto remote = RemoteBuilder("sftp://bob@files.example:2200/~/backup/", "ignored", true).build();
  ASSERT_TRUE(remote);
  const auto* s = remote->sftp();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host(), "files.example");
  EXPECT_EQ(s->port(), 2200);
  EXPECT_EQ(s->user(), "bob");
  EXPECT_EQ(s->root(), "backup");
  EXPECT_TRUE(s->insecure());
  ASSERT_TRUE(s->ssh_dir());
  EXPECT_EQ(s->ssh_dir()->filename(), ".ssh");
  // Without a port the SFTP default 22 is used, and without a path the root is empty.
  auto plain = RemoteBuilder("sftp://files.example", "", false).build();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->sftp()->port(), 22);
  EXPECT_EQ(plain->sftp()->root(), "");
}

// The HTTP-only operations answer over SFTP without any I/O: the host
// does not exist, so any attempt to connect would fail otherwise.
TEST(Sftp, AnswersHttpOnlyRequestsWithoutConnecting) {
  auto remote = RemoteBuilder("sftp://files.invalid/data", "", false).build();
  ASSERT_TRUE(remote);
  // Watching is refused as unsupported, delta support is reported false, and a delta save is
  // refused as unsupported.
  EXPECT_EQ(run(remote->watch(std::nullopt)).error(), Error(err::Unsupported{}));
  EXPECT_FALSE(run(remote->delta_supported()));
  EXPECT_EQ(run(remote->save_delta("/f", korvel_test::memory_stream("\x01\x02"), std::chrono::system_clock::now(), std::nullopt)).error(),
            Error(err::Unsupported{}));
  // Sign-out with nothing cached has nothing to do.
  EXPECT_TRUE(run(remote->logout()));
}

// Against a test server holding one file, every call goes through the HTTP client: listing, the
// reported version, delta support, and a mkdir, mv, cat and rm round trip. Folder paths carry a
// trailing slash.
TEST(Remote, DispatchesToTheHttpClient) {
  korvel_test::TempDir root;
  korvel_test::write_file(root / "hello.txt", "hi");
  korvel_test::QuorvantaServer server({.root = root.path()});
  auto remote = RemoteBuilder(server.url(), "test-token", false).build();
  ASSERT_TRUE(remote);
  auto listing = run(remote->ls("/"));
  ASSERT_TRUE(listing) << listing.error().to_string();
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, "hello.txt");
  auto version = run(remote->probe());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "2.4.1");
  EXPECT_TRUE(run(remote->delta_supported()));
  ASSERT_TRUE(run(remote->mkdir("/d/")));
  ASSERT_TRUE(run(remote->mv("/hello.txt", "/d/hello.txt")));
  auto dl = run(remote->cat("/d/hello.txt"));
  ASSERT_TRUE(dl);
  EXPECT_EQ(run(korvel_test::drain(*dl->body)).bytes, "hi");
  ASSERT_TRUE(run(remote->rm("/d/")));
  EXPECT_TRUE(run(remote->logout()));
}

}  // namespace
