// Files of a real mount that lose their name while open (unlinked, or
// renamed over by a save), over the test server and over a real sshd: the
// descriptor goes on answering with the version it opened, as a local file
// system's does, whether that version was in the cache when it was opened
// or not.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvel_core/fd.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/eventually.hpp"
#include "support/mount_fixture.hpp"
#include "support/pause.hpp"
#include "support/random_bytes.hpp"
#include "support/sftp_backend.hpp"
#include "support/test_user.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;

// A file opened before its copy is here (another client's file, or any file
// after a restart) outlives its name just the same: its descriptor answers
// with the version it opened, all of it, even when that version was still
// coming in when the name went, and with no link left. The removal or the
// file saved over it reaches the server, and once it is closed the cache
// folder keeps nothing of it.
//
// `hold` makes the server's next download stop part-way (`reached` waits
// until it has, where the server can tell) and `release` lets it go on.
struct ServerSide {
  std::function<void(const std::string&, const std::string&)> put;
  std::function<std::optional<std::string>(const std::string&)> content;
  std::function<void()> hold;
  std::function<void()> reached;
  std::function<void()> release;
};

class OpenFiles : public MountFixture {
 protected:
  void check_open_files_outlive_their_names(const ServerSide& server);
};

void OpenFiles::check_open_files_outlive_their_names(const ServerSide& server) {
  struct Case {
    const char* name;
    bool replaced;     // renamed over, else unlinked
    bool downloading;  // the name goes while the download is held part-way
    bool closed_first = false;  // closed before the download may go on
  };
  const Case cases[] = {
      {"unlinked while it downloads", false, true},
      {"renamed over while it downloads", true, true},
      {"unlinked and closed while it downloads", false, true, true},
      {"unlinked once downloaded", false, false},
      {"renamed over once downloaded", true, false},
  };
  constexpr std::size_t size = 5u << 20;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    contents.push_back(random_bytes(size, 40 + static_cast<unsigned>(i)));
    server.put(fmt::format("f{}", i), contents.back());
    server.put(fmt::format("saved{}", i), fmt::format("the version saved over f{}", i));
  }
  mount();
  const auto cache = dir / "data" / "cache";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("f{}", i);
    const std::string saved = fmt::format("saved{}", i);
    const std::string& content = contents[i];
    struct stat st {};
    ASSERT_EQ(::stat(at(name).c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(::stat(at(saved).c_str(), &st), 0) << std::strerror(errno);
    ASSERT_FALSE(fs::exists(cache / name));

    if (c.downloading) server.hold();
    korvel_core::Fd fd(::open(at(name).c_str(), O_RDONLY));
    ASSERT_TRUE(fd) << std::strerror(errno);
    std::string head(64 << 10, '\0');
    if (c.downloading && server.reached) {
      server.reached();
      ASSERT_EQ(::pread(fd.get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()))
          << std::strerror(errno);
      EXPECT_EQ(head, content.substr(0, head.size()));
    } else if (!c.downloading) {
      std::string whole(size, '\0');
      ASSERT_EQ(::pread(fd.get(), whole.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
      ASSERT_EQ(whole, content);
    }

    if (c.replaced) {
      ASSERT_EQ(::rename(at(saved).c_str(), at(name).c_str()), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(::unlink(at(name).c_str()), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::fstat(fd.get(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(size));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (c.closed_first) {
      ASSERT_EQ(::close(fd.release()), 0);
    }
    if (c.downloading) server.release();

    if (!c.closed_first) {
      std::string whole(size, '\0');
      ASSERT_EQ(::pread(fd.get(), whole.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
      EXPECT_TRUE(whole == content) << "the descriptor reads another version";
      ASSERT_EQ(::fstat(fd.get(), &st), 0) << std::strerror(errno);
      EXPECT_EQ(st.st_nlink, 0u);
      EXPECT_EQ(st.st_size, static_cast<off_t>(size));
      ASSERT_EQ(::close(fd.release()), 0);
    }

    // The name now shows what took its place, never the version that was
    // coming in when it went.
    if (c.replaced) {
      EXPECT_TRUE(read_file(at(name)) == fmt::format("the version saved over {}", name))
          << "the name shows the version that was coming in";
      EXPECT_TRUE(eventually([&] {
        return server.content(name) == fmt::format("the version saved over {}", name) && !server.content(saved);
      }));
    } else {
      EXPECT_FALSE(fs::exists(at(name)));
      EXPECT_TRUE(eventually([&] { return !server.content(name); }));
    }
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(cache, ec))
        if (e.path().extension() == ".part") return false;
      return !ec;
    })) << "a part file stays in the cache folder";
    if (!c.replaced) {
      EXPECT_FALSE(fs::exists(cache / name));
    }
  }
}

class MountedOverHttp : public OpenFiles {};

TEST_F(MountedOverHttp, AnOpenFileNotYetCachedOutlivesItsName) {
  std::optional<Pause> pause;
  ServerSide side{
      .put = [&](const std::string& rel, const std::string& text) { put(rel, text); },
      .content = [&](const std::string& rel) -> std::optional<std::string> {
        std::error_code ec;
        if (!fs::is_regular_file(served(rel), ec)) return std::nullopt;
        return read_file(served(rel));
      },
      .hold =
          [&] {
            pause.emplace();
            server->inject("GET", "/api/files/cat", Fault{.pause_after = 1u << 20, .resume = pause->hook()});
          },
      .reached = [&] { ASSERT_TRUE(pause->wait_reached()); },
      .release = [&] { pause->open(); },
  };
  // A pause left closed by a failing case would hold the server's stop.
  struct Opened {
    std::optional<Pause>& pause;
    ~Opened() {
      if (pause) pause->open();
    }
  } opened{pause};
  check_open_files_outlive_their_names(side);
}

// The same mount over a real sshd, whose folder stands for the server's.
class MountedOverSftp : public OpenFiles {
 protected:
  void SetUp() override {
    if (!test_user()) GTEST_SKIP() << "needs the test user (run as root)";
    sftp.emplace();
    remote = std::make_shared<const korvel_core::remote::Remote>(korvel_core::remote::Remote::Backend(sftp->sftp()));
  }
  // The mount goes before the sshd it talks to.
  void TearDown() override {
    if (sftp) sftp->server().continue_connections();
    stop();
  }

  std::optional<SftpBackend> sftp;
};

TEST_F(MountedOverSftp, AnOpenFileNotYetCachedOutlivesItsName) {
  // The connection stopped before the open: the download cannot have come
  // in by the time the name goes.
  ServerSide side{
      .put = [&](const std::string& rel, const std::string& text) { sftp->put(rel, text); },
      .content = [&](const std::string& rel) -> std::optional<std::string> {
        std::error_code ec;
        if (!fs::is_regular_file(sftp->at(rel), ec)) return std::nullopt;
        return sftp->read(rel);
      },
      .hold = [&] { sftp->server().stop_connections(); },
      .reached = nullptr,
      .release = [&] { sftp->server().continue_connections(); },
  };
  check_open_files_outlive_their_names(side);
}

}  // namespace
}  // namespace korvel_test
