// The whole program against a test server, over a real mount: credentials
// from the environment, files travelling both ways, the ways a run ends
// (signals, an unmount from outside, a busy mount, a killed instance), and
// local writes that must survive the end of a run, and a data folder that
// keeps its state for the server it was made for.

#include "support/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "korvel_core/config.hpp"
#include "support/eventually.hpp"
#include "support/mounts.hpp"
#include "support/quorvanta_server.hpp"
#include "support/running.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_test::eventually;
using korvel_test::Launch;
using korvel_test::read_file;
using korvel_test::RunningProgram;
using korvel_test::write_file;

// A file's content, or none when it cannot be read.
std::optional<std::string> content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines of the log whose message is exactly `message`.
bool logged(const std::string& out, const std::string& level, const std::string& message) {
  return out.find("level=" + level) != std::string::npos &&
         out.find(" message=\"" + message + "\"\n") != std::string::npos;
}

// A process whose working folder is inside the mount, which keeps it busy.
class Squatter {
 public:
  explicit Squatter(const fs::path& dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(1);
      ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

 private:
  pid_t pid_ = -1;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served);
    serve();
  }

  void serve() {
    korvel_test::QuorvantaServer::Options options;
    options.root = served;
    options.port = port;
    server = std::make_unique<korvel_test::QuorvantaServer>(options);
    port = server->port();
    url = server->url();
  }

  Launch launch() {
    return Launch{.args = {mount.string(), "--data", data.string()},
                  .env = {{"HOME", (dir.path() / "home").string()},
                          {"QUORVANTA_SERVER", url},
                          {"QUORVANTA_TOKEN", "test-token"}},
                  .cwd = dir.path()};
  }

  // A started program whose mount is up.
  std::unique_ptr<RunningProgram> start() {
    auto korvel = std::make_unique<RunningProgram>(launch());
    EXPECT_TRUE(korvel->wait_for_output("message=\"mounted " + mount.string() + "\"")) << korvel->out()
                                                                                          << korvel->err();
    EXPECT_TRUE(korvel_test::mounted(mount));
    return korvel;
  }

  korvel_test::TempDir dir;
  fs::path served = dir.path() / "served";
  fs::path data = dir.path() / "data";
  fs::path mount = dir.path() / "mnt";
  korvel_test::MountGuard unmount{mount};
  int port = 0;
  std::string url;
  std::unique_ptr<korvel_test::QuorvantaServer> server;
};

TEST_F(Session, EnvironmentCredentialsMountAndFilesTravelBothWays) {
  write_file(served / "old.txt", "from before");
  auto korvel = start();
  EXPECT_EQ(content(mount / "old.txt"), "from before");

  write_file(mount / "new.txt", "written on the mount");
  EXPECT_TRUE(eventually([&] { return content(served / "new.txt") == "written on the mount"; }));

  // Another client's edit on the server shows up on the mount.
  write_file(served / "theirs.txt", "written on the server");
  EXPECT_TRUE(eventually([&] { return content(mount / "theirs.txt") == "written on the server"; }));

  // The session is remembered, readable by the user alone.
  const auto saved = korvel_core::config::load(data);
  EXPECT_EQ(saved.url, url);
  EXPECT_EQ(saved.token, "test-token");
  struct stat st {};
  ASSERT_EQ(::stat((data / "korvel.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  korvel->signal(SIGINT);
  EXPECT_EQ(korvel->wait(), 0) << korvel->out();
  EXPECT_FALSE(korvel_test::mounted(mount));
}

TEST_F(Session, AFailedFirstConnectEndsByWhereTheCredentialsCameFrom) {
  // The builder refuses the port, so nothing is mounted and nothing saved.
  const std::string bad = "http://127.0.0.1:70000";
  {
    SCOPED_TRACE("environment: status 1 and the error");
    auto env = launch();
    env.env["QUORVANTA_SERVER"] = bad;
    const auto r = korvel_test::run_program(env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(logged(r.out, "ERROR", "connect: " + bad + " is not a valid server address: invalid port number"))
        << r.out;
    EXPECT_EQ(r.err, "Error: \"" + bad + " is not a valid server address: invalid port number\"\n");
    EXPECT_FALSE(fs::exists(data / "korvel.toml"));
  }
  {
    SCOPED_TRACE("saved session: no session, status 0");
    korvel_core::config::update(data, korvel_core::config::Session{bad, "t", false});
    auto saved = launch();
    saved.env.erase("QUORVANTA_SERVER");
    saved.env.erase("QUORVANTA_TOKEN");
    const auto r = korvel_test::run_program(saved);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(logged(r.out, "ERROR", "connect: " + bad + " is not a valid server address: invalid port number"))
        << r.out;
    EXPECT_TRUE(logged(r.out, "INFO", "session not defined ...")) << r.out;
  }
  EXPECT_FALSE(korvel_test::mounted(mount));
}

// A sign-in the server refuses or cannot check, and a mount point that cannot
// be made, end the program with a line that names the server or the path and
// what is wrong; nothing is mounted and no new token is saved.
TEST_F(Session, AFirstConnectThatCannotWorkSaysWhyAndMountsNothing) {
  write_file(dir.path() / "plain", "a file");
  const std::string down = "http://127.0.0.1:1";  // nothing listens there
  const std::string hostport = url.substr(std::string("http://").size());
  // A web server, but no Quorvanta server: no API, and its pages say nothing
  // of Quorvanta.
  const auto web_site = [this] {
    server->inject("GET", "/api/files/ls", korvel_test::Fault{.status = 404});
    server->inject("GET", "/about",
                   korvel_test::Fault{.status = 200, .body = std::string("<html>a site</html>")});
  };
  struct Case {
    const char* name;
    std::string server;
    std::string token;
    fs::path point;
    std::string why;  // the beginning of the error's text
    std::function<void()> arrange = [] {};
    std::string ends = {};  // and its end
  };
  const Case cases[] = {
      {"refused token", url, "wrong", mount, url + " refused the sign-in: permission denied"},
      {"server down", down, "test-token", mount, down + " cannot be reached: error in HTTP transfer: "},
      {"a file as mount point", url, "test-token", dir.path() / "plain",
       (dir.path() / "plain").string() + ": Not a directory (os error 20)"},
      {"a web server that is no Quorvanta server", url, "test-token", mount,
       url + " is not a Quorvanta server", web_site, url + " is not a Quorvanta server"},
      // The address without a scheme means https, which this server does not speak.
      {"a plain server given without a scheme", hostport, "test-token", mount,
       "https://" + hostport + " answered, but the TLS handshake failed: error in HTTP transfer: ", [] {},
       "; if it is a plain HTTP server, write " + url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto l = launch();
    l.args[0] = c.point.string();
    l.env["QUORVANTA_SERVER"] = c.server;
    l.env["QUORVANTA_TOKEN"] = c.token;
    const auto r = korvel_test::run_program(l);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("level=ERROR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" message=\"connect: " + c.why), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.starts_with("Error: \"" + c.why)) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.ends + "\"\n")) << r.err;
    EXPECT_FALSE(korvel_test::mounted(mount));
    EXPECT_EQ(r.out.find("mounted"), std::string::npos) << r.out;
    if (c.point == mount) {
      EXPECT_EQ(korvel_core::config::load(data).token, "");
    }
  }
}

TEST_F(Session, EveryWayOfEndingUnmountsAndExitsCleanly) {
  struct Case {
    const char* name;
    int signal;  // 0: unmounted from outside
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, {"exiting ...", "unmounting"}},
      {"SIGTERM", SIGTERM, {"exiting ...", "unmounting"}},
      {"SIGHUP", SIGHUP, {"exiting ...", "unmounting"}},
      {"fusermount3 -u", 0, {"unmounted", "unmounting"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto korvel = start();
    if (k.signal) {
      korvel->signal(k.signal);
    } else {
      ASSERT_EQ(std::system(("fusermount3 -u " + mount.string()).c_str()), 0);
    }
    ASSERT_EQ(korvel->wait(), 0) << korvel->out() << korvel->err();
    const auto out = korvel->out();
    for (const auto& line : k.lines) EXPECT_TRUE(logged(out, "INFO", line)) << line << "\n" << out;
    EXPECT_EQ(out.find("level=WARN"), std::string::npos) << out;
    EXPECT_FALSE(korvel_test::mounted(mount));
  }
}

TEST_F(Session, ABusyMountIsDetachedAndTheProgramStillEnds) {
  auto korvel = start();
  Squatter squatter(mount);
  // The squatter is inside once its working folder is the mount.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::error_code link;
      if (fs::read_symlink(e.path() / "cwd", link) == mount) return true;
    }
    return false;
  }));
  korvel->signal(SIGINT);
  ASSERT_EQ(korvel->wait(), 0) << korvel->out() << korvel->err();
  EXPECT_FALSE(korvel_test::mounted(mount));
  EXPECT_TRUE(logged(korvel->out(), "INFO", "exiting ..."));
}

TEST_F(Session, AKilledInstancesStaleMountIsDetachedByTheNextStart) {
  write_file(served / "f.txt", "still here");
  // A mount point whose name starts with "-" reaches fusermount3 as a name,
  // never as an option.
  korvel_test::MountGuard dashed_guard{dir.path() / "-mnt"};
  struct Case {
    fs::path point;
    // Looked at just before the kill: the kernel keeps the mount point's
    // attributes for a while, so the dead mount still answers a stat when
    // the next start comes at once.
    bool looked_at;
  };
  const Case cases[] = {{mount, false}, {"-mnt", false}, {mount, true}};
  for (const auto& [point, looked_at] : cases) {
    SCOPED_TRACE(point.string() + (looked_at ? ", looked at" : ""));
    auto dashed = launch();
    dashed.args = {"--data", data.string(), "--", point.string()};
    const fs::path absolute = point.is_absolute() ? point : dir.path() / point;
    struct stat st {};
    {
      RunningProgram korvel(dashed);
      ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + point.string() + "\"")) << korvel.out();
      if (looked_at) {
        ASSERT_EQ(::stat(absolute.c_str(), &st), 0);
      }
      korvel.signal(SIGKILL);
      EXPECT_EQ(korvel.wait(), 128 + SIGKILL);
    }
    if (looked_at) {
      ASSERT_EQ(::lstat(absolute.c_str(), &st), 0);
    } else {
      ASSERT_NE(::lstat(absolute.c_str(), &st), 0);
      ASSERT_EQ(errno, ENOTCONN);
    }

    RunningProgram korvel(dashed);
    ASSERT_TRUE(korvel.wait_for_output("message=\"mounted " + point.string() + "\"")) << korvel.out();
    EXPECT_TRUE(logged(korvel.out(), "WARN", "stale mount at " + point.string() + ", detaching")) << korvel.out();
    EXPECT_EQ(korvel_test::mounts_at(absolute), 1);
    EXPECT_EQ(content(absolute / "f.txt"), "still here");
    korvel.signal(SIGINT);
    EXPECT_EQ(korvel.wait(), 0) << korvel.out() << korvel.err();
    EXPECT_FALSE(korvel_test::mounted(absolute));
    EXPECT_EQ(::lstat(absolute.c_str(), &st), 0) << std::strerror(errno);
  }
}

// The data folder may be open to others (made by hand, or shared), and the
// umask leaves new files readable to all; the program's files there hold the
// sign-in, the user's file names and what they did, so they are the owner's
// alone, and those an earlier version left readable are closed again.
TEST_F(Session, TheProgramsFilesAreTheOwnersAloneInADataFolderOpenToOthers) {
  struct Umask {
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } readable_to_all;
  for (const bool left_readable : {false, true}) {
    SCOPED_TRACE(left_readable ? "left readable" : "new");
    fs::remove_all(data);
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0755));
    if (left_readable) {
      for (const char* name : {"korvel.db", "korvel.log", "korvel.log.1", "korvel.lock"}) {
        write_file(data / name, name == std::string("korvel.db") ? "" : "from before\n");
        fs::permissions(data / name, fs::perms(0644));
      }
    }
    auto korvel = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "korvel.db-shm"); }));
    std::vector<std::string> seen;
    for (const auto& e : fs::directory_iterator(data)) {
      if (!e.is_regular_file()) continue;
      seen.push_back(e.path().filename().string());
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
    for (const char* name : {"korvel.db", "korvel.db-wal", "korvel.db-shm", "korvel.log", "korvel.lock"})
      EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
    korvel->signal(SIGINT);
    EXPECT_EQ(korvel->wait(), 0) << korvel->out();
  }
}

TEST_F(Session, AWriteJustBeforeTheInterruptIsOnTheServerWhenTheProgramEnds) {
  auto korvel = start();
  write_file(mount / "last.txt", "the last words");
  korvel->signal(SIGINT);
  ASSERT_EQ(korvel->wait(), 0) << korvel->out();
  EXPECT_EQ(content(served / "last.txt"), "the last words");
}

TEST_F(Session, WithTheServerDownAWriteWaitsInTheJournalForTheNextRun) {
  auto korvel = start();
  write_file(served / "kept.txt", "old");
  ASSERT_TRUE(eventually([&] { return content(mount / "kept.txt") == "old"; }));
  server.reset();

  write_file(mount / "kept.txt", "new while offline");
  const auto asked = std::chrono::steady_clock::now();
  korvel->signal(SIGINT);
  // The flush gives up after 30 s; the rest is a margin for a loaded machine.
  ASSERT_EQ(korvel->wait(90s), 0) << korvel->out();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 80s);
  EXPECT_EQ(content(served / "kept.txt"), "old");

  serve();
  auto again = start();
  EXPECT_TRUE(eventually([&] { return content(served / "kept.txt") == "new while offline"; }));
  again->signal(SIGINT);
  EXPECT_EQ(again->wait(), 0) << again->out();
}

// The README's own examples share one data folder between servers. The
// folder's state of the first server (a write it never got, a pin, the
// listings stored) must never reach a second one, nor show on its mount: the
// start is refused with a line that names both and what to do, and the
// first server gets its write once it is mounted again.
TEST_F(Session, ADataFolderMadeForOneServerIsRefusedForAnotherAndKeepsItsWorkForTheFirst) {
  write_file(served / "listed.txt", "server one's file");
  fs::create_directories(served / "keep");
  write_file(served / "keep" / "kept.txt", "pinned on server one");
  {
    auto korvel = start();
    ASSERT_EQ(content(mount / "listed.txt"), "server one's file");
    ASSERT_EQ(::setxattr((mount / "keep").c_str(), "user.pin", "always", 6, 0), 0) << std::strerror(errno);
    server.reset();
    write_file(mount / "secret.txt", "for server one only");
    // Acknowledged means journaled: a run killed now leaves the write unsent,
    // as a quit that could not reach the server does, only sooner.
    korvel->signal(SIGKILL);
    ASSERT_EQ(korvel->wait(), 128 + SIGKILL);
  }

  const fs::path served_two = dir.path() / "served two";
  fs::create_directories(served_two);
  korvel_test::QuorvantaServer two(korvel_test::QuorvantaServer::Options{.root = served_two});
  const std::string why = data.string() + " holds the local state of " + url + ", not of " + two.url() +
                          "; give " + two.url() + " a data folder of its own (--data DIR), or sign in to " +
                          url + " again to send what is unsent there and sign out (Logout) to free " +
                          data.string();
  auto other = launch();
  other.env["QUORVANTA_SERVER"] = two.url();
  {
    RunningProgram refused(other);
    const auto status = refused.wait(60s);
    // Had it started, it would have sent the write by now.
    EXPECT_TRUE(fs::is_empty(served_two))
        << "reached server two: " << fs::directory_iterator(served_two)->path();
    EXPECT_EQ(status, 1) << refused.out();
    EXPECT_EQ(refused.err(), "Error: \"" + why + "\"\n");
    EXPECT_TRUE(logged(refused.out(), "ERROR", "connect: " + why)) << refused.out();
    EXPECT_EQ(refused.out().find("recovered"), std::string::npos) << refused.out();
    EXPECT_EQ(refused.out().find("mounted " + mount.string()), std::string::npos) << refused.out();
  }
  EXPECT_FALSE(korvel_test::mounted(mount));
  // Server two was not even asked for a listing; nothing of it was saved.
  EXPECT_TRUE(two.requests().empty()) << two.requests().front().method << " " << two.requests().front().path;
  EXPECT_EQ(korvel_core::config::load(data), (korvel_core::config::Session{url, "test-token", false}));

  serve();
  auto again = start();
  EXPECT_TRUE(eventually([&] { return content(served / "secret.txt") == "for server one only"; }));
  char pin[16] = {};
  EXPECT_EQ(::getxattr((mount / "keep").c_str(), "user.pin", pin, sizeof pin - 1), 6) << std::strerror(errno);
  EXPECT_STREQ(pin, "always");
  EXPECT_EQ(content(mount / "keep" / "kept.txt"), "pinned on server one");
  again->signal(SIGINT);
  EXPECT_EQ(again->wait(), 0) << again->out();
}

}  // namespace
