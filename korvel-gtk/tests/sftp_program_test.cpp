// The whole program over an "sftp://" address against a real sshd, run as
// the dedicated test user so that it finds that user's keys through the
// password database: files written, read, renamed and removed on the mount
// reach the server's folder; the terminal sign-in accepts the address
// without a sign-in page or a token; and
// the run ends with the mount and the SSH connection gone. The mount belongs
// to the test user, so the test touches it from children with that user's
// ids (a FUSE mount refuses every other user, root included).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel_core/config.hpp"
#include "korvel_core/remote/quorvanta/sign_in.hpp"
#include "support/eventually.hpp"
#include "support/mounts.hpp"
#include "support/program.hpp"
#include "support/running.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/test_user.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_test::eventually;
using korvel_test::Launch;
using korvel_test::RunningProgram;
using korvel_test::UserAnswer;

UserAnswer failed(const std::string& what) { return korvel_core::unexpected(what + ": " + std::strerror(errno)); }

// Work on the mount, done in the test user's child.
UserAnswer read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return failed("open " + p.string());
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return failed("read " + p.string());
  return text;
}

UserAnswer write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return failed("open " + p.string());
  out << text;
  out.close();
  if (!out) return failed("write " + p.string());
  return std::string();
}

UserAnswer change(const std::string& what, const std::function<void(std::error_code&)>& step) {
  std::error_code ec;
  step(ec);
  if (ec) return korvel_core::unexpected(what + ": " + ec.message());
  return std::string();
}

// The folder's names, sorted and separated by blanks.
UserAnswer names(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) found.push_back(e.path().filename().string());
  if (ec) return korvel_core::unexpected("list " + dir.string() + ": " + ec.message());
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& n : found) out += (out.empty() ? "" : " ") + n;
  return out;
}

// An answer as one text for comparisons, failures marked as such.
std::string shown(const UserAnswer& a) { return a ? *a : "failed: " + a.error(); }

std::optional<std::string> content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool gone(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(p, ec));
}

std::string plain(const std::string& terminal) {
  std::string out;
  for (std::size_t i = 0; i < terminal.size(); ++i)
    if (!(terminal[i] == '\r' && i + 1 < terminal.size() && terminal[i + 1] == '\n')) out.push_back(terminal[i]);
  return out;
}

class OverSftp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user) GTEST_SKIP() << "needs the test user (run as root)";
    server = std::make_unique<korvel_test::Sshd>();
    keys.emplace(*user);
    server->prepare_client(keys->dir());
    keys->hand_over();
    // The program runs as the test user: its folders are that user's.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(home);
    hand_over(home);
    served = server->files() / "sync";
    fs::create_directory(served);
    hand_over(served);
    address = fmt::format("sftp://{}@{}:{}/~/sync", user->name, server->host(), server->port());
  }

  void hand_over(const fs::path& p) const { ASSERT_EQ(::lchown(p.c_str(), user->uid, user->gid), 0) << p; }

  // A file on the server, as if the user had put it there.
  void serve(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    korvel_test::write_file(served / rel, text);
    hand_over(served / rel);
    ::chmod((served / rel).c_str(), mode);
  }

  Launch launch(std::map<std::string, std::string> env) const {
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / "xdg").string();
    return Launch{.args = {mount.string(), "--data", data.string()},
                  .env = std::move(env),
                  .cwd = home,
                  .account = Launch::Account{user->uid, user->gid}};
  }

  UserAnswer as_user(const std::function<UserAnswer()>& work) const { return korvel_test::as_user(*user, work); }

  // Ends the program as a user would (Ctrl-C) and checks that nothing of
  // the run is left: the mount and the SSH connection are gone.
  void interrupt(RunningProgram& korvel) const {
    korvel.signal(SIGINT);
    ASSERT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
    const auto out = korvel.out();
    EXPECT_NE(out.find("message=\"unmounting\""), std::string::npos) << out;
    EXPECT_EQ(out.find("level=WARN"), std::string::npos) << out;
    EXPECT_EQ(out.find("level=ERROR"), std::string::npos) << out;
    EXPECT_FALSE(korvel_test::mounted(mount));
    EXPECT_TRUE(eventually([&] { return server->connection_processes().empty(); }))
        << server->connection_processes().size() << " sshd processes still serve the program";
  }

  std::optional<korvel_test::TestUser> user = korvel_test::test_user();
  korvel_test::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = home / "data";
  fs::path mount = home / "mnt";
  korvel_test::MountGuard unmount{mount};
  std::unique_ptr<korvel_test::Sshd> server;
  std::optional<korvel_test::TestUserKeys> keys;
  fs::path served;
  std::string address;
};

TEST_F(OverSftp, FilesWrittenRenamedAndRemovedOnTheMountReachTheServer) {
  serve("old.txt", "from before");
  serve("private.txt", "secret v1", 0600);
  RunningProgram korvel(launch({{"QUORVANTA_SERVER", address}, {"QUORVANTA_TOKEN", "unused"}}));
  ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel.out() << korvel.err();
  ASSERT_TRUE(korvel_test::mounted(mount));

  EXPECT_EQ(shown(as_user([&] { return read_text(mount / "old.txt"); })), "from before");

  {
    SCOPED_TRACE("a new file, and an edit that keeps the file's mode");
    ASSERT_TRUE(as_user([&] { return write_text(mount / "new.txt", "written on the mount"); }));
    ASSERT_TRUE(as_user([&] { return write_text(mount / "private.txt", "secret v2"); }));
    EXPECT_TRUE(eventually([&] { return content(served / "new.txt") == "written on the mount"; }));
    EXPECT_TRUE(eventually([&] { return content(served / "private.txt") == "secret v2"; }));
    struct stat st {};
    ASSERT_EQ(::stat((served / "private.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    SCOPED_TRACE("a folder with a file, and a file moved into it");
    ASSERT_TRUE(as_user([&] { return change("mkdir", [&](auto& ec) { fs::create_directory(mount / "docs", ec); }); }));
    ASSERT_TRUE(as_user([&] { return write_text(mount / "docs" / "a.txt", "in a folder"); }));
    ASSERT_TRUE(as_user(
        [&] { return change("mv", [&](auto& ec) { fs::rename(mount / "new.txt", mount / "docs" / "moved.txt", ec); }); }));
    EXPECT_TRUE(eventually([&] {
      return content(served / "docs" / "a.txt") == "in a folder" &&
             content(served / "docs" / "moved.txt") == "written on the mount" && gone(served / "new.txt");
    }));
  }
  {
    // As mv -T does: onto an empty folder, which the folder replaces.
    SCOPED_TRACE("a folder renamed onto an empty folder");
    ASSERT_TRUE(as_user([&] { return change("mkdir", [&](auto& ec) { fs::create_directory(mount / "papers", ec); }); }));
    ASSERT_TRUE(fs::is_directory(served / "papers")) << "made on the server at once";
    ASSERT_TRUE(as_user([&] { return change("mv", [&](auto& ec) { fs::rename(mount / "docs", mount / "papers", ec); }); }));
    EXPECT_EQ(shown(as_user([&] { return names(mount / "papers"); })), "a.txt moved.txt");
    EXPECT_TRUE(eventually([&] {
      return gone(served / "docs") && content(served / "papers" / "a.txt") == "in a folder" &&
             content(served / "papers" / "moved.txt") == "written on the mount";
    }));
  }
  {
    SCOPED_TRACE("a file removed, then the folder with everything in it");
    ASSERT_TRUE(as_user([&] { return change("rm", [&](auto& ec) { fs::remove(mount / "papers" / "a.txt", ec); }); }));
    EXPECT_TRUE(eventually([&] { return gone(served / "papers" / "a.txt"); }));
    EXPECT_TRUE(fs::exists(served / "papers" / "moved.txt"));
    ASSERT_TRUE(as_user([&] { return change("rm -r", [&](auto& ec) { fs::remove_all(mount / "papers", ec); }); }));
    EXPECT_TRUE(eventually([&] { return gone(served / "papers"); }));
  }
  {
    SCOPED_TRACE("a file of the longest name a folder entry holds");
    const std::string longest(255, 'l');
    serve(longest, "a long name");
    EXPECT_TRUE(eventually([&] {
      return shown(as_user([&] { return read_text(mount / longest); })) == "a long name";
    }));
    ASSERT_TRUE(as_user([&] { return change("rm", [&](auto& ec) { fs::remove(mount / longest, ec); }); }));
    EXPECT_TRUE(eventually([&] { return gone(served / longest); }));
  }
  {
    // No change stream over SFTP: the mount sees a file another client put
    // on the server once its listing of the folder has gone stale.
    SCOPED_TRACE("a file put on the server directly");
    serve("theirs.txt", "written on the server");
    EXPECT_TRUE(eventually([&] {
      return shown(as_user([&] { return read_text(mount / "theirs.txt"); })) == "written on the server";
    }));
  }
  EXPECT_EQ(shown(as_user([&] { return names(mount); })), "old.txt private.txt theirs.txt");

  // The session is remembered with the address.
  EXPECT_EQ(korvel_core::config::load(data).url, address);

  // A write right before the interrupt is on the server when the program ends.
  ASSERT_TRUE(as_user([&] { return write_text(mount / "last.txt", "the last words"); }));
  interrupt(korvel);
  EXPECT_EQ(content(served / "last.txt"), "the last words");
  // Nothing half-sent is left behind.
  EXPECT_EQ(shown(names(served)), "last.txt old.txt private.txt theirs.txt");
}

// A session over SFTP that cannot start ends the program with a line that
// says what is wrong in the words an HTTP server gets, and what to do about
// it where the user can do something.
TEST_F(OverSftp, ASessionThatCannotStartSaysWhatToDo) {
  const std::string destination = fmt::format("-p {} {}@{}", server->port(), user->name, server->host());
  const std::string nowhere = fmt::format("sftp://{}@127.0.0.1:1/~/sync", user->name);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string server;
    std::string why;
  };
  const Case cases[] = {
      {"nothing listens", [] {}, nowhere, nowhere + " cannot be reached: ssh: Connection refused"},
      {"the host key is not known", [&] { korvel_test::write_file(keys->dir() / "known_hosts", ""); },
       address,
       address + ": ssh: Unknown server key; connect once with `ssh " + destination +
           "` to record its host key"},
      // Another key listed for the server: the advice of an unknown key would
      // not do, ssh itself refuses to connect.
      {"the host key changed",
       [&] {
         const auto other = korvel_test::make_key(dir.path() / "other", "ed25519");
         korvel_test::write_file(keys->dir() / "known_hosts",
                                 fmt::format("[{}]:{} {}\n", server->host(), server->port(),
                                             other.substr(0, other.rfind(' '))));
       },
       address,
       address + ": ssh: Server key changed; someone may be in between you and the server, or its key was "
                 "replaced: once you have checked the new key, remove the old one with `ssh-keygen -R '[" +
           server->host() + "]:" + std::to_string(server->port()) + "'` and connect once with `ssh " +
           destination + "`"},
      {"no key of the user's is authorised",
       [&] {
         korvel_test::write_file(keys->dir() / "known_hosts", server->known_hosts_line() + "\n");
         fs::remove(keys->dir() / "id_ed25519");
         fs::remove(keys->dir() / "id_ed25519.pub");
         korvel_test::make_key(keys->dir() / "id_ed25519", "ed25519");
       },
       address,
       address +
           " refused the sign-in: not authenticated; authorise one of your SSH keys without a passphrase "
           "(~/.ssh/id_ed25519, id_ecdsa or id_rsa) on the server, for example with `ssh-copy-id " +
           destination + "`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    keys->hand_over();
    const auto r =
        korvel_test::run_program(launch({{"QUORVANTA_SERVER", c.server}, {"QUORVANTA_TOKEN", "unused"}}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(" message=\"connect: " + c.why + "\"\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Error: \"" + c.why + "\"\n");
    EXPECT_FALSE(korvel_test::mounted(mount));
  }
}

// An SSH server signs in with the user's keys at the check: the terminal
// offers no sign-in page and asks for no token.
TEST_F(OverSftp, TheTerminalSignInTakesAnSftpAddressWithoutPageOrToken) {
  serve("old.txt", "from before");
  // The server is not known yet: its key is refused, and the address is
  // asked for again.
  korvel_test::write_file(keys->dir() / "known_hosts", "");
  keys->hand_over();
  RunningProgram korvel(launch({{"NO_COLOR", "1"}}));
  ASSERT_TRUE(korvel.wait_for(" Server: ")) << korvel.shown();
  korvel.type(address + "\n");
  ASSERT_TRUE(korvel.wait_for(address + ": ssh: Unknown server key; connect once with `ssh " +
                              fmt::format("-p {} {}@{}", server->port(), user->name, server->host()) +
                              "` to record its host key\n\n Server: "))
      << korvel.shown();

  korvel_test::write_file(keys->dir() / "known_hosts", server->known_hosts_line() + "\n");
  keys->hand_over();
  // Typed with a trailing "/", which the address loses.
  korvel.type(address + "/\n");
  ASSERT_TRUE(korvel.wait_for(" ✓ Signed in to " + address + " with your SSH keys\n")) << korvel.shown();
  ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel.out() << korvel.err();
  const std::string shown_text = plain(korvel.shown());
  EXPECT_EQ(shown_text.find("Token:"), std::string::npos) << shown_text;
  EXPECT_EQ(shown_text.find("browser"), std::string::npos) << shown_text;
  EXPECT_EQ(shown_text.find(korvel_core::remote::quorvanta::login_url(address)), std::string::npos) << shown_text;
  EXPECT_EQ(shown(as_user([&] { return read_text(mount / "old.txt"); })), "from before");
  const auto saved = korvel_core::config::load(data);
  EXPECT_EQ(saved.url, address);
  // As the graphical sign-in saves it: SSH keys need no token.
  EXPECT_EQ(saved.token, "n/a");
  interrupt(korvel);
}

}  // namespace
