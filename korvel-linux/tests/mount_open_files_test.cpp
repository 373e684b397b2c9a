// Files of a real mount that lose their name while open (unlinked, or
// renamed over by a save, here or by another client), over the test server
// and over a real sshd: the descriptor goes on answering with the version
// it opened, as a local file system's does, whether that version was in the
// cache when it was opened or not.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/upload/upload.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/port.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/fs.hpp"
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

// The server as another client changes it.
struct OtherClient {
  std::function<void(const std::string&, const std::string&)> put;
  std::function<std::optional<std::string>(const std::string&)> content;
  // Another client's change of the server's file: `text` written over it,
  // stamped a minute after the version it replaces, or, without `text`, the
  // file removed.
  std::function<void(const std::string&, const std::optional<std::string>&)> change;
  // The mount follows the server's change stream.
  bool follow;
};

class OpenFiles : public MountFixture {
 protected:
  void check_open_files_outlive_their_names(const ServerSide& server);
  void check_open_files_keep_their_version(const OtherClient& server);
  void check_writers_keep_their_version(const OtherClient& server);
};

// The name of the first conflicted copy of `name` made by this machine.
std::string conflicted(const std::string& name) {
  return korvel_core::engine::upload::conflict_name(
      name, korvel_core::engine::upload::device_for_names(korvel_core::port::host_device()), 0);
}

// Writes `text` over the file `p` of a server's folder, a minute later than
// the version it replaces, or removes it; no listing can take one version
// for the other.
void change_file(const fs::path& p, const std::optional<std::string>& text) {
  if (!text) {
    fs::remove(p);
    return;
  }
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0) << std::strerror(errno);
  write_file(p, *text);
  const ::timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << std::strerror(errno);
}

// All that a descriptor reads from the start of its file.
std::string pread_all(int fd) {
  std::string out;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(out.size()));
    if (n < 0) return out + fmt::format("(error: {})", std::strerror(errno));
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// What a descriptor read, against the version it should have read.
std::string which(const std::string& got, const std::string& want) {
  if (got == want) return "its version";
  std::size_t same = 0;
  while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
  const auto nul = std::count(got.begin(), got.end(), '\0') - std::count(want.begin(), want.end(), '\0');
  return fmt::format("reads {} bytes of another version, {} of them NUL, the first {} of its own", got.size(),
                     std::max<std::ptrdiff_t>(nul, 0), same);
}

// Another client replaces or removes files this mount has open for reading.
// Each descriptor keeps the version it opened, as a local file system's
// does: fstat tells that version's size, with no link, and reads return it
// whole, from the pages the kernel kept and from the cache; the name shows
// the server's version (or none) under another inode, and a new open reads
// that. The mount sends nothing back.
void OpenFiles::check_open_files_keep_their_version(const OtherClient& server) {
  const std::string small = "hello, world\n";
  const std::string large = random_bytes(3u << 20, 50);
  auto other = [](const std::string& v, std::size_t size, unsigned seed) {
    std::string out = random_bytes(size, seed);
    if (out == v) out[0] = static_cast<char>(~out[0]);
    return out;
  };
  struct Case {
    const char* what;
    // The first version, then each change in turn; none: removed. A
    // descriptor is opened on each version that is replaced.
    std::vector<std::optional<std::string>> versions;
  };
  const std::vector<Case> cases = {
      {"small, replaced by a longer one", {small, other(small, 130, 1)}},
      {"small, replaced by a shorter one", {small, other(small, 5, 2)}},
      {"small, replaced by one of its size", {small, other(small, small.size(), 3)}},
      {"small, removed", {small, std::nullopt}},
      {"large, replaced by a longer one", {large, other(large, large.size() + 614400, 4)}},
      {"large, replaced by a shorter one", {large, other(large, 614400, 5)}},
      {"large, replaced by one of its size", {large, other(large, large.size(), 6)}},
      {"large, removed", {large, std::nullopt}},
      {"small, replaced twice", {small, other(small, 700, 7), other(small, 20, 8)}},
  };
  std::size_t steps = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    server.put(fmt::format("v{}", i), *cases[i].versions.front());
    steps = std::max(steps, cases[i].versions.size());
  }
  mount(server.follow);

  // Each case's open descriptors, one per version so far.
  std::vector<std::vector<korvel_core::Fd>> fds(cases.size());
  auto open_current = [&](std::size_t i, std::size_t version) {
    const Case& c = cases[i];
    const std::string name = fmt::format("v{}", i);
    korvel_core::Fd fd(::open(at(name).c_str(), O_RDONLY));
    ASSERT_TRUE(fd) << c.what << ": " << std::strerror(errno);
    // A small file is read whole, a large one only in part: the rest must
    // come from the version it opened, whatever came since.
    const std::string& v = *c.versions[version];
    const std::size_t head = std::min<std::size_t>(v.size(), 256u << 10);
    std::string got(head, '\0');
    ASSERT_EQ(::pread(fd.get(), got.data(), head, 0), static_cast<ssize_t>(head)) << c.what;
    ASSERT_TRUE(got == v.substr(0, head)) << c.what;
    fds[i].push_back(std::move(fd));
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    open_current(i, 0);
    if (HasFatalFailure()) return;
  }

  for (std::size_t step = 1; step < steps; ++step) {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (step >= cases[i].versions.size()) continue;
      server.change(fmt::format("v{}", i), cases[i].versions[step]);
      if (HasFatalFailure()) return;
      changed.push_back(i);
    }
    // The mount shows every change: the change stream told it, or the
    // listings and the kernel's entries expired.
    for (auto i : changed) {
      const auto& now = cases[i].versions[step];
      const fs::path p = at(fmt::format("v{}", i));
      EXPECT_TRUE(eventually([&] {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return !now && errno == ENOENT;
        return now && st.st_size == static_cast<off_t>(now->size()) && st.st_nlink == 1;
      })) << cases[i].what << ": the mount does not show step " << step;
      if (step + 1 < cases[i].versions.size()) {
        open_current(i, step);
        if (HasFatalFailure()) return;
      }
    }
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path p = at(fmt::format("v{}", i));
    const auto& last = c.versions.back();
    struct stat named {};
    const bool present = ::stat(p.c_str(), &named) == 0;
    EXPECT_EQ(present, last.has_value());
    for (std::size_t v = 0; v < fds[i].size(); ++v) {
      SCOPED_TRACE(fmt::format("the descriptor of version {}", v));
      const std::string& want = *c.versions[v];
      struct stat st {};
      if (::fstat(fds[i][v].get(), &st) != 0) {
        ADD_FAILURE() << "fstat: " << std::strerror(errno);
      } else {
        EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
        EXPECT_EQ(st.st_nlink, 0u);
        if (present) {
          EXPECT_NE(st.st_ino, named.st_ino) << "the name and the descriptor share an inode";
        }
      }
      EXPECT_EQ(which(pread_all(fds[i][v].get()), want), "its version");
      // Again, now that the kernel holds all of it.
      EXPECT_EQ(which(pread_all(fds[i][v].get()), want), "its version") << "read again";
    }
    if (last) {
      korvel_core::Fd fresh(::open(p.c_str(), O_RDONLY));
      EXPECT_TRUE(fresh) << "a new open: " << std::strerror(errno);
      if (fresh) {
        EXPECT_EQ(which(pread_all(fresh.get()), *last), "its version") << "a new open";
      }
    }
    fds[i].clear();
  }
  // Nothing of it went back to the server.
  EXPECT_TRUE(eventually([&] { return adapter->engine()->unsent() == 0; }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& last = cases[i].versions.back();
    const auto content = server.content(fmt::format("v{}", i));
    EXPECT_TRUE(content == last) << cases[i].what << ": the server's file changed";
  }
}

// Another client replaces a file this mount has open for reading and
// writing, and another process opens the name (which fetches what it
// needs) before the writer writes again. The writer keeps the version it
// opened: its descriptor reads and shows it, and its writes go into it, so
// its save goes up as a conflicted copy holding exactly that version with
// its writes, while the server keeps the other client's version, which a
// new open then reads whole. Every open in between reads one version whole.
void OpenFiles::check_writers_keep_their_version(const OtherClient& server) {
  struct Case {
    const char* what;
    const char* name;
    std::string theirs;
  };
  const std::string mine = "mine, as opened\n";
  const std::vector<Case> cases = {
      {"theirs shorter", "shorter.txt", "XYZ"},
      {"theirs longer", "longer.txt", "theirs, replacing it with a longer version\n"},
      {"theirs large", "large.txt", random_bytes(3u << 20, 70)},
  };
  for (const Case& c : cases) server.put(c.name, mine);
  mount(server.follow);
  std::vector<korvel_core::Fd> fds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korvel_core::Fd fd(::open(at(c.name).c_str(), O_RDWR));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(pread_all(fd.get()), mine);
    server.change(c.name, c.theirs);
    if (HasFatalFailure()) return;
    std::string heard;
    ASSERT_TRUE(eventually([&] {
      auto listed = korvel_linux::adapter::fs::Fs(adapter).listed_child(korvel_core::path::RelPath(), c.name);
      heard = !listed    ? listed.error().to_string()
              : !*listed ? "none"
                         : std::to_string((*listed)->size.value_or(0));
      return listed && *listed && (*listed)->size == c.theirs.size();
    })) << "the mount never heard of their version: "
        << heard;
    fds.push_back(std::move(fd));
  }
  std::vector<std::string> written;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Another process opens the name while the writer has it open.
    const Ran other =
        run_program(std::vector<std::string>{"cat", at(c.name).string()}, std::optional<fs::path>());
    ASSERT_EQ(other.status, 0) << other.out;
    EXPECT_TRUE(other.out == mine || other.out == c.theirs)
        << "another open: " << which(other.out, mine) << "; against theirs: " << which(other.out, c.theirs);
    // Whatever that open fetched has ended (landed, or not) before the
    // writer writes again.
    EXPECT_TRUE(eventually([&] { return !adapter->engine()->reader(korvel_core::path::RelPath(c.name)); }));
    // The writer writes 2 bytes at 1, into the version it opened.
    std::string want = mine;
    want.replace(1, 2, "WW");
    ASSERT_EQ(::pwrite(fds[i].get(), "WW", 2, 1), 2) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fds[i].get(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
    EXPECT_EQ(which(pread_all(fds[i].get()), want), "its version") << "the writer";
    written.push_back(want);
  }
  fds.clear();
  settle();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string copy = conflicted(c.name);
    EXPECT_TRUE(eventually([&] { return server.content(copy) == written[i]; }))
        << "the conflicted copy: " << which(server.content(copy).value_or("(none)"), written[i]);
    const auto kept = server.content(c.name);
    EXPECT_TRUE(kept == c.theirs) << "the server's file: " << which(kept.value_or("(none)"), c.theirs);
    std::string fresh;
    EXPECT_TRUE(eventually([&] {
      fresh = read_file(at(c.name));
      return fresh == c.theirs;
    })) << "a new open: "
        << which(fresh, c.theirs);
    EXPECT_EQ(which(read_file(at(copy)), written[i]), "its version")
        << "the conflicted copy through the mount";
  }
}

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

class MountedOverHttp : public OpenFiles {
 protected:
  // The test server's folder, changed as another client would, with the
  // change stream telling the mount.
  OtherClient other_client() {
    return OtherClient{
        .put = [this](const std::string& rel, const std::string& text) { put(rel, text); },
        .content = [this](const std::string& rel) -> std::optional<std::string> {
          std::error_code ec;
          if (!fs::is_regular_file(served(rel), ec)) return std::nullopt;
          return read_file(served(rel));
        },
        .change =
            [this](const std::string& rel, const std::optional<std::string>& text) {
              server->edit({served(rel)}, [&] { change_file(served(rel), text); });
            },
        .follow = true,
    };
  }
};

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

TEST_F(MountedOverHttp, AnOpenFileKeepsItsVersionWhenAnotherClientReplacesOrRemovesIt) {
  check_open_files_keep_their_version(other_client());
}

// A file open for writing reads the copy it writes into, whole, and fstat
// tells that copy's size, while another client's version of the file is
// listed (shorter here) or asked for: the bytes it would save over are the
// ones it read, never a mix cut at another version's size. Their version is
// not even fetched while the file is open for writing: it could only land
// under the writer.
TEST_F(MountedOverHttp, AFileOpenForWritingReadsTheCopyItWritesIntoWhole) {
  const std::string mine = "theirs 301\n" + random_bytes(200u << 10, 60);
  struct Case {
    const char* what;
    const char* name;
    bool asked_for;  // their version's download is asked for
  };
  const Case cases[] = {{"their version listed", "listed.txt", false},
                        {"their version asked for", "asked.txt", true}};
  for (const Case& c : cases) put(c.name, mine);
  mount(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.name;
    const std::string theirs = "theirs 302\n" + random_bytes(64u << 10, c.asked_for ? 61 : 62);
    korvel_core::Fd fd(::open(at(name).c_str(), O_RDWR));
    ASSERT_TRUE(fd) << std::strerror(errno);
    server->edit({served(name)}, [&] { change_file(served(name), theirs); });
    if (HasFatalFailure()) return;
    const auto dir = korvel_core::path::RelPath();
    std::string heard;
    ASSERT_TRUE(eventually([&] {
      auto listed = korvel_linux::adapter::fs::Fs(adapter).listed_child(dir, name);
      heard = !listed ? listed.error().to_string() : !*listed ? "none" : std::to_string((*listed)->size.value_or(0));
      return listed && *listed && (*listed)->size == theirs.size();
    })) << "the mount never heard of their version: " << heard;
    if (c.asked_for) {
      server->clear_requests();
      auto started = adapter->engine()->block_on(
          korvel_core::engine::cache::Cache(adapter->engine()).prefetch(korvel_core::path::RelPath(name)));
      ASSERT_TRUE(started) << started.error().to_string();
      EXPECT_FALSE(adapter->engine()->reader(korvel_core::path::RelPath(name))) << "a download runs";
      for (const auto& r : server->requests())
        EXPECT_FALSE(r.method == "GET" && r.path == "/api/files/cat") << "their version was fetched";
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(mine.size()));
    const std::string got = pread_all(fd.get());
    EXPECT_EQ(which(got, mine), "its version") << "starting \"" << got.substr(0, got.find('\n')) << "\"";
  }
}

TEST_F(MountedOverHttp, AFileOpenForWritingKeepsItsVersionWhenAnotherClientReplacesIt) {
  check_writers_keep_their_version(other_client());
}

// A file open for writing in a folder that is renamed, then closed, is no
// longer written: the next save of it goes up after the short pause, not
// the 5 s a file open for writing waits, and a conflict of it makes its
// conflicted copy at once rather than waiting for a close.
TEST_F(MountedOverHttp, AFileOpenForWritingInARenamedFolderIsNotHeldOnceClosed) {
  put("d/saved.txt", "one\n");
  put("d/conflict.txt", "ours\n");
  mount(true);
  {
    korvel_core::Fd saved(::open(at("d/saved.txt").c_str(), O_RDWR));
    ASSERT_TRUE(saved) << std::strerror(errno);
    korvel_core::Fd conflict(::open(at("d/conflict.txt").c_str(), O_RDWR));
    ASSERT_TRUE(conflict) << std::strerror(errno);
    ASSERT_EQ(::rename(at("d").c_str(), at("e").c_str()), 0) << std::strerror(errno);
  }
  settle();
  ASSERT_TRUE(fs::is_regular_file(served("e/saved.txt")));

  // A save of its own.
  {
    korvel_core::Fd fd(::open(at("e/saved.txt").c_str(), O_RDWR));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd.get(), "two\n", 4, 0), 4) << std::strerror(errno);
  }
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(served_as("e/saved.txt", "two\n"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(4))
      << "the save waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms, as for a file still open for writing";

  // A save that meets another client's version.
  {
    korvel_core::Fd fd(::open(at("e/conflict.txt").c_str(), O_RDWR));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(pread_all(fd.get()), "ours\n");
    server->edit({served("e/conflict.txt")}, [&] { change_file(served("e/conflict.txt"), "theirs\n"); });
    ASSERT_EQ(::pwrite(fd.get(), "OURS", 4, 0), 4) << std::strerror(errno);
  }
  start = std::chrono::steady_clock::now();
  const std::string copy = "e/" + conflicted("conflict.txt");
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::is_regular_file(served(copy), ec) && read_file(served(copy)) == "OURS\n";
      },
      std::chrono::seconds(90)));
  took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10))
      << "the conflicted copy waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms for a close";
  EXPECT_EQ(read_file(served("e/conflict.txt")), "theirs\n");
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
  // The sshd's folder, changed as another client would; no change stream
  // tells the mount.
  OtherClient other_client() {
    return OtherClient{
        .put = [this](const std::string& rel, const std::string& text) { sftp->put(rel, text); },
        .content = [this](const std::string& rel) -> std::optional<std::string> {
          std::error_code ec;
          if (!fs::is_regular_file(sftp->at(rel), ec)) return std::nullopt;
          return sftp->read(rel);
        },
        .change = [this](const std::string& rel,
                         const std::optional<std::string>& text) { change_file(sftp->at(rel), text); },
        .follow = false,
    };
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

TEST_F(MountedOverSftp, AFileOpenForWritingKeepsItsVersionWhenAnotherClientReplacesIt) {
  check_writers_keep_their_version(other_client());
}

// Without a change stream: the mount finds the changes once its listings
// and the kernel's entries expire.
TEST_F(MountedOverSftp, AnOpenFileKeepsItsVersionWhenAnotherClientReplacesOrRemovesIt) {
  check_open_files_keep_their_version(other_client());
}

}  // namespace
}  // namespace korvel_test
