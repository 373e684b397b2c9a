// Whose state a data folder holds: the one text two addresses of the same
// server share and different servers or accounts never do, and the record in
// the folder that lets only that server use it until a sign-out frees it.

#include "korvel_core/data_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "korvel_core/config.hpp"
#include "korvel_core/remote/server_identity.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace data_owner = korvel_core::data_owner;
using korvel_core::remote::server_identity;

TEST(ServerIdentity, TheSameServerWrittenTwoWaysIsOneAndEveryOtherIsAnother) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      // HTTP: scheme and host case, a default port, trailing slashes, dot
      // segments, white space, a missing scheme.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"HTTP://Files.Example.com:8080/Root/", "http://files.example.com:8080/Root", true},
      {"https://files.example.com:443", "https://files.example.com", true},
      {"files.example.com", "https://files.example.com/", true},
      {"  https://files.example.com//  ", "https://files.example.com", true},
      {"http://h/a/./b/../c", "http://h/a/c", true},
      {"http://u:pw@h:8080", "http://h:8080", true},  // the HTTP client signs in by token alone
      {"http://h/x?q=1#f", "http://h/x", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
      {"http://127.0.0.1:8080", "http://127.0.0.2:8080", false},
      {"http://h", "https://h", false},
      {"https://h:8443", "https://h", false},
      {"http://h/a", "http://h/b", false},
      {"http://h/a", "http://h", false},
      {"http://h/Root", "http://h/root", false},
      // SFTP: the default port, the root's outer slashes and "~/", the host's case.
      {"sftp://user@host", "sftp://user@host:22/", true},
      {"sftp://user@Host:2222/data", "sftp://user@host:2222//data/", true},
      {"sftp://user@host/~/data", "sftp://user@host/data", true},
      {"sftp://user@host", "sftp://other@host", false},
      {"sftp://user@host", "sftp://host", false},
      {"sftp://user@host:2222", "sftp://user@host", false},
      {"sftp://user@host/a", "sftp://user@host/b", false},
      {"sftp://user@host/a", "sftp://user@host", false},
      {"sftp://user@host", "sftp://user@other", false},
      {"sftp://user@host", "http://user@host", false},
      {"sftp://user@host:22", "https://host:22", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const auto a = server_identity(c.a);
    const auto b = server_identity(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same) << *a << " / " << *b;
  }
}

TEST(ServerIdentity, NamesTheServerReadablyAndNoSecret) {
  struct Case {
    const char* server;
    const char* identity;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://alice:hunter2@files.example.com/team", "https://files.example.com/team"},
      {"sftp://alice:hunter2@Host/~/sync/", "sftp://alice@host:22/sync"},
      {"sftp://[::1]:2222", "sftp://[::1]:2222"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_identity(c.server), c.identity) << c.server;
  for (const char* bad : {"https://", "http://h:70000", "sftp://"})
    EXPECT_EQ(server_identity(bad), std::nullopt) << bad;
}

class DataOwner : public ::testing::Test {
 protected:
  // Checks and, when allowed, takes the folder for `server`: empty when
  // allowed, else the error's text.
  std::string use(const std::string& server) {
    auto claim = data_owner::check(data, server);
    if (!claim) return claim.error().to_string();
    EXPECT_TRUE(data_owner::take(data, *claim));
    return {};
  }

  korvel_test::TempDir dir;
  fs::path data = dir.path();
  fs::path record = data / std::string(data_owner::file_name);
};

TEST_F(DataOwner, AFolderServesTheServerItWasMadeForUntilItIsFreed) {
  const std::string one = "http://127.0.0.1:8080";
  const std::string two = "http://127.0.0.1:9090";
  const std::string taken_by_one =
      data.string() + " holds the local state of " + one + ", not of " + two + "; give " + two +
      " a data folder of its own (--data DIR), or sign in to " + one +
      " again to send what is unsent there and sign out (Logout) to free " + data.string();

  EXPECT_EQ(use(one), "");  // a new folder takes the first server
  EXPECT_EQ(korvel_test::read_file(record), one + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(use(one + "/"), "");
  EXPECT_EQ(use(two), taken_by_one);
  EXPECT_EQ(korvel_test::read_file(record), one + "\n");

  ASSERT_TRUE(data_owner::release(data));
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(data_owner::release(data));  // freeing a free folder is no failure
  EXPECT_EQ(use(two), "");
  EXPECT_EQ(korvel_test::read_file(record), two + "\n");
}

// A folder an earlier version left has no record: its saved sign-in, while
// signed in, says which server its state is of. Signed out (a sign-out wiped
// the state), it is free.
TEST_F(DataOwner, AFolderWithoutARecordBelongsToItsSavedSignIn) {
  const std::string one = "sftp://alice@host:2222/data";
  korvel_core::config::update(data, korvel_core::config::Session{one, "x", false});
  const auto other = use("sftp://bob@host:2222/data");
  EXPECT_TRUE(other.starts_with(data.string() +
                                " holds the local state of sftp://alice@host:2222/data, not of "
                                "sftp://bob@host:2222/data; "))
      << other;
  EXPECT_FALSE(fs::exists(record));

  EXPECT_EQ(use("sftp://alice@HOST:2222/~/data/"), "");
  EXPECT_EQ(korvel_test::read_file(record), one + "\n");

  ASSERT_TRUE(data_owner::release(data));
  korvel_core::config::forget(data);
  EXPECT_EQ(use("sftp://bob@host:2222/data"), "");
}

TEST_F(DataOwner, ARecordThatCannotBeReadRefusesTheStart) {
  fs::create_directory(record);
  const auto claim = data_owner::check(data, "http://127.0.0.1:8080");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().to_string(), record.string() + ": Is a directory (os error 21)");
}

}  // namespace
