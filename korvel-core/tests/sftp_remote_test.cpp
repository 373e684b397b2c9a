// The whole remote handle over SFTP, from an "sftp://" address on: a child
// process running as the test user (whose key folder the password database
// names) drives every file operation through Remote, and the test checks
// the outcome in the server's folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "korvel_core/remote/remote.hpp"
#include "support/run.hpp"
#include "support/sshd_fixture.hpp"
#include "support/streams.hpp"
#include "support/test_user.hpp"

namespace {

namespace fs = std::filesystem;
namespace err = korvel_core::remote::error;
using korvel_core::remote::Remote;
using korvel_core::remote::RemoteBuilder;
using korvel_test::memory_stream;
using korvel_test::run;

[[noreturn]] void fail(int code, const std::string& what) {
  std::fprintf(stderr, "step %d: %s\n", code, what.c_str());
  std::fflush(stderr);
  ::_exit(code);
}

template <typename T>
T need(korvel_core::Expected<T, err::Error> got, int code) {
  if (!got) fail(code, got.error().to_string());
  return std::move(*got);
}

void need(korvel_core::Expected<void, err::Error> got, int code) {
  if (!got) fail(code, got.error().to_string());
}

// Everything the engine, the mount and the sign-ins ask of the handle.
void drive(const std::string& address) {
  auto remote = RemoteBuilder(address, "unused", false).build();
  if (!remote) fail(1, remote.error().to_string());
  const Remote& r = *remote;
  if (need(run(r.probe()), 2) != "sftp") fail(2, "probe");
  need(run(r.mkdir("/docs/")), 3);
  auto saved = need(run(r.save("/docs/a.txt", memory_stream("hello"), std::nullopt)), 4);
  if (!saved) fail(4, "no time");
  auto listing = need(run(r.ls("/docs/")), 5);
  if (listing.size() != 1 || listing[0].name != "a.txt" || listing[0].size != 5u || listing[0].mtime != saved)
    fail(5, "listing");
  auto st = need(run(r.stat("/docs/a.txt")), 6);
  if (st.mtime != saved) fail(6, "stat");
  auto download = need(run(r.cat("/docs/a.txt")), 7);
  if (run(korvel_test::drain(*download.body)).bytes != "hello") fail(7, "content");
  auto range = need(run(r.cat_range("/docs/a.txt", 1, 3)), 8);
  if (std::string(range.begin(), range.end()) != "ell") fail(8, "range");
  need(run(r.mv("/docs/a.txt", "/docs/b.txt")), 9);
  // The base time the engine knows guards the next upload.
  need(run(r.save("/docs/b.txt", memory_stream("world"), saved)), 10);
  auto stale = run(r.save("/docs/b.txt", memory_stream("lost"), *saved - std::chrono::hours(1)));
  if (stale || !stale.error().is<err::PreconditionFailed>()) fail(11, "precondition");
  // A missing parent folder: the engine makes it and tries again.
  auto orphan = run(r.save("/old/x.txt", memory_stream("x"), std::nullopt));
  if (orphan || !orphan.error().is<err::NotFound>()) fail(12, "save into a missing folder");
  need(run(r.mkdir("/old/")), 12);
  need(run(r.save("/old/x.txt", memory_stream("x"), std::nullopt)), 12);
  need(run(r.rm("/old/")), 13);
  auto gone = run(r.ls("/old/"));
  if (gone || !gone.error().is<err::NotFound>()) fail(14, "removed folder still listed");
  need(run(r.logout()), 15);
  // Signed out, the handle connects again on demand.
  auto again = need(run(r.ls("/docs/")), 16);
  if (again.size() != 1 || again[0].name != "b.txt") fail(16, "listing after sign-out");
  if (!run(r.watch(std::nullopt)).error().is<err::Unsupported>()) fail(17, "watch");
}

TEST(RemoteOverSftp, EveryOperationFromAnAddress) {
  auto user = korvel_test::test_user();
  if (!user) GTEST_SKIP() << "needs the test user";
  korvel_test::Sshd server;
  korvel_test::TestUserKeys keys(*user);
  server.prepare_client(keys.dir());
  keys.hand_over();
  // The address's folder, below the folder the server starts in.
  fs::create_directory(server.files() / "sync");
  ::chown((server.files() / "sync").c_str(), user->uid, user->gid);

  const std::string address =
      "sftp://" + user->name + "@" + server.host() + ":" + std::to_string(server.port()) + "/~/sync/";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) fail(100, "cannot become the test user");
    ::setenv("HOME", "/nonexistent", 1);
    drive(address);
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.sftp_log();

  const auto sync = server.files() / "sync";
  EXPECT_EQ(korvel_test::read_file(sync / "docs" / "b.txt"), "world");
  EXPECT_FALSE(fs::exists(sync / "docs" / "a.txt"));
  EXPECT_FALSE(fs::exists(sync / "old"));
  EXPECT_EQ(server.count_in_log("Accepted publickey for " + user->name), 2) << server.log();
}

}  // namespace
