// What an "sftp://" address gives the backend (host, port, user, base
// folder), how server paths map onto the paths sent to the SFTP server, and
// where the key folder comes from. Nothing here connects: a record is made
// without any I/O, and a bad address fails before there is a record.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/address.hpp"
#include "korvel_core/remote/sftp/user_files.hpp"
#include "support/print_error.hpp"

namespace {

using korvel_core::remote::error::Error;
using korvel_core::remote::sftp::Address;
using korvel_core::remote::sftp::parse_address;
using korvel_core::remote::sftp::remote_path;
using korvel_core::remote::sftp::Sftp;
namespace err = korvel_core::remote::error;

TEST(Address, RootsPortsAndUsers) {
  struct Case {
    const char* address;
    Address expected;
  };
  const Case cases[] = {
      // Base folders, always below the login folder.
      {"sftp://h", {"h", 22, "", ""}},
      {"sftp://h/", {"h", 22, "", ""}},
      {"sftp://h/docs/", {"h", 22, "", "docs"}},
      {"sftp://h//srv/data", {"h", 22, "", "srv/data"}},
      {"sftp://h/~/sync/", {"h", 22, "", "sync"}},
      {"sftp://h/~/~/x/", {"h", 22, "", "x"}},
      {"sftp://h/~", {"h", 22, "", "~"}},
      {"sftp://h/a/~/b", {"h", 22, "", "a/~/b"}},
      {"sftp://h/a%20b", {"h", 22, "", "a%20b"}},
      {"sftp://h/a b", {"h", 22, "", "a%20b"}},
      {"sftp://h/docs?x=1#frag", {"h", 22, "", "docs"}},
      // Ports: as written, 22 when none.
      {"sftp://h:22/", {"h", 22, "", ""}},
      {"sftp://h:2222/x", {"h", 2222, "", "x"}},
      {"sftp://h:65535", {"h", 65535, "", ""}},
      {"sftp://h:/", {"h", 22, "", ""}},
      // Users: as written, escapes kept; a password is dropped; the last
      // "@" ends the user.
      {"sftp://ann@h", {"h", 22, "ann", ""}},
      {"sftp://ann:secret@h:2200/~/x", {"h", 2200, "ann", "x"}},
      {"sftp://ann%40corp@h", {"h", 22, "ann%40corp", ""}},
      {"sftp://ann@corp@h", {"h", 22, "ann%40corp", ""}},
      {"sftp://@h", {"h", 22, "", ""}},
      // Hosts as the URL parser writes them.
      {"sftp://Files.Example/", {"Files.Example", 22, "", ""}},
      {"sftp://[::1]:2222/", {"[::1]", 2222, "", ""}},
      {"sftp://[0:0:0:0:0:0:0:1]/", {"[::1]", 22, "", ""}},
      {"sftp://10.0.0.1/", {"10.0.0.1", 22, "", ""}},
  };
  for (const auto& c : cases) {
    auto a = parse_address(c.address);
    ASSERT_TRUE(a) << c.address << ": " << a.error().to_string();
    EXPECT_EQ(a->host, c.expected.host) << c.address;
    EXPECT_EQ(a->port, c.expected.port) << c.address;
    EXPECT_EQ(a->user, c.expected.user) << c.address;
    EXPECT_EQ(a->root, c.expected.root) << c.address;
  }
}

TEST(Address, BadAddressesFailBeforeAnyRecordExists) {
  struct Case {
    const char* address;
    Error expected;
  };
  const auto url = [](const char* text) { return Error(err::Url{err::UrlError{text}}); };
  const Case cases[] = {
      {"sftp:///data", Error::api("missing host")},
      {"sftp:", Error::api("missing host")},
      {"sftp://:22/", url("empty host")},
      // No wrap-around past 65535.
      {"sftp://h:65536/", url("invalid port number")},
      {"sftp://h:99999/", url("invalid port number")},
      {"sftp://h:-1/", url("invalid port number")},
      {"sftp://h:22x/", url("invalid port number")},
      {"sftp://ho st/", url("invalid domain character")},
      {"sftp://[::1/", url("invalid IPv6 address")},
      {"sftp://[1::2::3]/", url("invalid IPv6 address")},
  };
  for (const auto& c : cases) {
    auto made = Sftp::make(c.address, false);
    ASSERT_FALSE(made) << c.address;
    EXPECT_EQ(made.error(), c.expected) << c.address;
  }
  EXPECT_EQ(Sftp::make("sftp://h:99999/", false).error().to_string(), "invalid url: invalid port number");
  EXPECT_EQ(Sftp::make("sftp:///x", false).error().to_string(), "api error: missing host");
}

TEST(Address, ServerPathsMapBelowTheBaseFolder) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"", "/", "."},          {"", "", "."},
      {"", "/a/b.txt", "a/b.txt"}, {"", "/a/", "a"},
      {"", "/a//b/", "a//b"},  {"", "///a///", "a"},
      {"docs", "/", "docs"},   {"docs", "/a/b.txt", "docs/a/b.txt"},
      {"docs", "/a/", "docs/a"}, {"srv/data", "/x", "srv/data/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_path(c.root, c.path), c.expected) << c.root << " " << c.path;
  auto s = Sftp::make("sftp://h/docs/", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->remote("/a/b.txt"), "docs/a/b.txt");
  EXPECT_EQ(s->remote("/"), "docs");
}

// The key folder comes from the password database, never from $HOME; a
// user without an entry has none.
TEST(Address, KeyFolderFromThePasswordDatabase) {
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/nonexistent/elsewhere", 1);
  auto s = Sftp::make("sftp://h/", false);
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ssh_dir());
  EXPECT_EQ(*s->ssh_dir(), korvel_core::remote::sftp::ssh_dir_of_process_user());
  EXPECT_NE(s->ssh_dir()->string().find("/.ssh"), std::string::npos);
  EXPECT_EQ(s->ssh_dir()->string().find("/nonexistent/elsewhere"), std::string::npos);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without an entry";
  // A child under a user id that the database does not know.
  uid_t unknown = 54321;
  while (::getpwuid(unknown)) ++unknown;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(unknown) != 0) ::_exit(2);
    auto orphan = Sftp::make("sftp://h/", false);
    ::_exit(orphan && !orphan->ssh_dir() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
