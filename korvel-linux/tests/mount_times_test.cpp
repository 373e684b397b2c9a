// The times a real mount shows for the files written through it, over the
// test server and over a real sshd. A program that noted a file's time
// (a build tool, a version control's index) must find the same time later:
// the upload of the file, a listing of its folder, a restart, a fresh
// download of the file and its move on the server change none of it. Only
// another client's version of the file shows the server's time.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/eventually.hpp"
#include "support/mount_fixture.hpp"
#include "support/sftp_backend.hpp"
#include "support/test_user.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using korvel_core::path::RelPath;

// Seconds and nanoseconds.
using Stamp = std::pair<std::int64_t, std::uint32_t>;

struct Stat {
  Stamp modified;
  Stamp changed;
  std::uint64_t size = 0;
};

Stat times_of(const struct statx& sx) {
  return Stat{
      {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec}, {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec}, sx.stx_size};
}

// What the mount answers for the path now: asked of the mount itself, past
// whatever the kernel still holds of an earlier answer.
std::optional<Stat> times_at(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0)
    return std::nullopt;
  return times_of(sx);
}

std::optional<Stat> times_of_open(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
  return times_of(sx);
}

// What another client does on the server, and the time the server gives
// its files (whole seconds).
struct ServerSide {
  std::function<void(const std::string&, const std::string&)> put;
  std::function<std::optional<std::string>(const std::string&)> content;
  std::function<std::int64_t(const std::string&)> mtime;
};

class FileTimes : public MountFixture {
 protected:
  // The mount as the test's server is used: over HTTP it follows the
  // server's change stream, which echoes the mount's own uploads too.
  virtual void mount_here() = 0;

  bool all_sent() {
    return eventually([&] { return adapter->engine()->unsent() == 0; });
  }
  // The listings of the folders go stale, as on a change notice: the next
  // look at a file asks the server.
  void stale_listings(const std::vector<std::string>& folders) {
    for (const auto& f : folders) adapter->tree().listings().invalidate(RelPath(f));
  }

  void check_files_keep_their_times(const ServerSide& server);
};

void write_pieces(const fs::path& p, const std::string& content) {
  korvel_core::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd) << std::strerror(errno);
  const std::size_t third = content.size() / 3;
  for (std::size_t at = 0; at < content.size(); at += third) {
    const std::string piece = content.substr(at, third);
    ASSERT_EQ(::pwrite(fd.get(), piece.data(), piece.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(piece.size()))
        << std::strerror(errno);
  }
  ASSERT_EQ(::close(fd.release()), 0) << std::strerror(errno);
}

void FileTimes::check_files_keep_their_times(const ServerSide& server) {
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    std::function<void(const fs::path&, const std::string&)> write;
  };
  const Case cases[] = {
      {"written and closed", "new.txt", "written here",
       [](const fs::path& p, const std::string& c) { write_file(p, c); }},
      {"made empty", "empty", "",
       [](const fs::path& p, const std::string&) {
         korvel_core::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
         ASSERT_TRUE(fd) << std::strerror(errno);
       }},
      {"written in pieces", "pieces.bin", std::string(3 * 50'000, 'p'), write_pieces},
      {"in a folder made here", "made/deep.txt", "deep",
       [](const fs::path& p, const std::string& c) {
         ASSERT_TRUE(fs::create_directory(p.parent_path()));
         write_file(p, c);
       }},
      {"the server's file edited here", "edited.txt", "edited here, longer than before",
       [](const fs::path& p, const std::string& c) { write_file(p, c); }},
  };
  const std::vector<std::string> folders{"", "made"};
  server.put("edited.txt", "the server's");
  mount_here();
  ASSERT_EQ(read_file(at("edited.txt")), "the server's");

  std::map<std::string, Stat> noted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(at(c.path), c.content);
    if (::testing::Test::HasFatalFailure()) return;
    // What a program that looks at once sees, from the kernel's cache, is
    // what the mount answers later.
    struct stat st {};
    ASSERT_EQ(::stat(at(c.path).c_str(), &st), 0) << std::strerror(errno);
    auto t = times_at(at(c.path));
    ASSERT_TRUE(t) << std::strerror(errno);
    ASSERT_EQ(t->size, c.content.size());
    EXPECT_EQ(Stamp(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), t->modified) << c.path;
    noted[c.path] = *t;
  }
  for (const auto& c : cases)
    ASSERT_TRUE(eventually([&] { return server.content(c.path) == c.content; })) << c.path;
  ASSERT_TRUE(all_sent());

  // Every file, under its name or the name it was moved to, shows the times
  // noted when it was written.
  auto expect_kept = [&](const std::string& when, const std::string& suffix = "") {
    for (const auto& c : cases) {
      const std::string path = c.path + suffix;
      auto t = times_at(at(path));
      ASSERT_TRUE(t) << path << " " << when << ": " << std::strerror(errno);
      const Stat& before = noted.at(c.path);
      EXPECT_EQ(t->modified, before.modified) << path << " " << when;
      EXPECT_EQ(t->changed, before.changed) << path << " " << when;
      EXPECT_EQ(t->size, before.size) << path << " " << when;
    }
  };
  expect_kept("once uploaded");
  stale_listings(folders);
  expect_kept("after a fresh listing");

  remount();
  if (::testing::Test::HasFatalFailure()) return;
  expect_kept("after a restart");

  // Renamed with no copy here, the file is the one the server still holds
  // under the old name until the server moves it.
  for (const auto& c : cases) {
    ASSERT_FALSE(fs::exists(dir / "data" / "cache" / c.path)) << c.path << ": the restart kept its copy";
    ASSERT_EQ(::rename(at(c.path).c_str(), at(c.path + ".moved").c_str()), 0) << std::strerror(errno);
  }
  expect_kept("renamed", ".moved");
  ASSERT_TRUE(all_sent());
  for (const auto& c : cases) ASSERT_EQ(server.content(c.path + ".moved"), c.content) << c.path;
  stale_listings(folders);
  expect_kept("moved on the server", ".moved");

  for (const auto& c : cases) EXPECT_EQ(read_file(at(c.path + ".moved")), c.content) << c.path;
  expect_kept("after a download", ".moved");

  // An open file whose name goes answers what its copy holds.
  {
    std::vector<std::pair<std::string, korvel_core::Fd>> open;
    for (const auto& c : cases) {
      const std::string path = c.path + ".moved";
      korvel_core::Fd fd(::open(at(path).c_str(), O_RDONLY));
      ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
      open.emplace_back(c.path, std::move(fd));
    }
    for (const auto& [path, fd] : open)
      ASSERT_EQ(::unlink(at(path + ".moved").c_str()), 0) << std::strerror(errno);
    for (const auto& [path, fd] : open) {
      auto t = times_of_open(fd.get());
      ASSERT_TRUE(t) << path << ": " << std::strerror(errno);
      EXPECT_EQ(t->modified, noted.at(path).modified) << path << " open after its name went";
    }
  }

  // Another client's version is the server's, with the server's time.
  write_file(at("mine.txt"), "mine");
  ASSERT_TRUE(eventually([&] { return server.content("mine.txt") == "mine"; }));
  ASSERT_TRUE(all_sent());
  const std::string theirs = "another client's version";
  server.put("mine.txt", theirs);
  stale_listings({""});
  ASSERT_TRUE(eventually([&] {
    auto t = times_at(at("mine.txt"));
    return t && t->size == theirs.size();
  })) << "the other client's version does not show";
  auto t = times_at(at("mine.txt"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->modified, Stamp(server.mtime("mine.txt"), 0));
}

class TimesOverHttp : public FileTimes {
 protected:
  void mount_here() override { mount(true); }

  ServerSide side() {
    return ServerSide{
        .put = [&](const std::string& rel, const std::string& text) { put(rel, text); },
        .content = [&](const std::string& rel) -> std::optional<std::string> {
          std::error_code ec;
          if (!fs::is_regular_file(served(rel), ec)) return std::nullopt;
          return read_file(served(rel));
        },
        .mtime =
            [&](const std::string& rel) {
              struct stat st {};
              EXPECT_EQ(::stat(served(rel).c_str(), &st), 0);
              return static_cast<std::int64_t>(st.st_mtim.tv_sec);
            },
    };
  }
};

TEST_F(TimesOverHttp, AFileKeepsTheTimeItWasWrittenAtOnceUploaded) { check_files_keep_their_times(side()); }

// The paths of git's index with the times it recorded for them: the
// output of `git ls-files --debug`.
std::map<std::string, std::pair<Stamp, Stamp>> index_times(const std::string& listing) {
  std::map<std::string, std::pair<Stamp, Stamp>> out;
  std::istringstream in(listing);
  std::string line, path;
  auto stamp = [](const std::string& text) {
    const auto colon = text.find(':');
    return Stamp(std::stoll(text.substr(0, colon)),
                 static_cast<std::uint32_t>(std::stoul(text.substr(colon + 1))));
  };
  while (std::getline(in, line)) {
    if (line.starts_with("  ctime: ")) {
      out[path].second = stamp(line.substr(9));
    } else if (line.starts_with("  mtime: ")) {
      out[path].first = stamp(line.substr(9));
    } else if (!line.starts_with("  ")) {
      path = line;
    }
  }
  return out;
}

// git notes the times of what a checkout wrote in its index, and reads a
// file again when they change: once the clone went up, its index must
// still agree with the mount, to the nanosecond.
TEST_F(TimesOverHttp, GitsIndexAgreesWithTheMountAfterACloneWentUp) {
  const fs::path origin = dir / "origin";
  fs::create_directories(origin / "src" / "lib");
  write_file(origin / "README", "a repository\n");
  write_file(origin / "src" / "main.c", "int main(void) { return 0; }\n");
  write_file(origin / "src" / "lib" / "util.c", std::string(100'000, 'u'));
  write_file(origin / "src" / "lib" / "__init__.py", "");
  auto git = [&](std::vector<std::string> args, const fs::path& in) {
    args.insert(args.begin(), {"git", "-c", "user.name=korvel", "-c", "user.email=korvel@example.com"});
    return run_program(args, in);
  };
  for (const auto& step :
       std::vector<std::vector<std::string>>{{"init", "-q"}, {"add", "."}, {"commit", "-qm", "one"}}) {
    auto ran = git(step, origin);
    ASSERT_EQ(ran.status, 0) << ran.out;
  }
  mount(true);
  auto cloned = git({"clone", "-q", origin.string(), at("clone").string()}, dir.path());
  ASSERT_EQ(cloned.status, 0) << cloned.out;
  ASSERT_TRUE(eventually([&] { return fs::is_regular_file(served("clone/src/lib/util.c")); }));
  ASSERT_TRUE(all_sent());

  // Read from outside the clone: the check is of the times alone.
  auto listed = git({"--git-dir", at("clone/.git").string(), "ls-files", "--debug"}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.out;
  const auto index = index_times(listed.out);
  ASSERT_EQ(index.size(), 4u) << listed.out;
  for (const auto& [path, noted] : index) {
    auto t = times_at(at("clone") / path);
    ASSERT_TRUE(t) << path << ": " << std::strerror(errno);
    EXPECT_EQ(t->modified, noted.first) << path;
    EXPECT_EQ(t->changed, noted.second) << path;
  }
}

// The same over a real sshd, whose folder stands for the server's.
class TimesOverSftp : public FileTimes {
 protected:
  void SetUp() override {
    if (!test_user()) GTEST_SKIP() << "needs the test user (run as root)";
    sftp.emplace();
    remote = std::make_shared<const korvel_core::remote::Remote>(
        korvel_core::remote::Remote::Backend(sftp->sftp()));
  }
  // The mount goes before the sshd it talks to.
  void TearDown() override { stop(); }
  void mount_here() override { mount(); }

  ServerSide side() {
    return ServerSide{
        .put = [&](const std::string& rel, const std::string& text) { sftp->put(rel, text); },
        .content = [&](const std::string& rel) -> std::optional<std::string> {
          std::error_code ec;
          if (!fs::is_regular_file(sftp->at(rel), ec)) return std::nullopt;
          return sftp->read(rel);
        },
        .mtime = [&](const std::string& rel) { return sftp->mtime(rel); },
    };
  }

  std::optional<SftpBackend> sftp;
};

TEST_F(TimesOverSftp, AFileKeepsTheTimeItWasWrittenAtOnceUploaded) { check_files_keep_their_times(side()); }

}  // namespace
}  // namespace korvel_test
