// A server that stops answering, on a real mount: making files goes on
// without it, in folders listed before and in folders never listed, and
// what was made reaches the server once it answers again, never over a
// file the server got meanwhile.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/upload/upload.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/port.hpp"
#include "support/eventually.hpp"
#include "support/mount_fixture.hpp"
#include "support/pause.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_core::path::RelPath;

// Writes the whole content through one new descriptor, as an editor saves.
int save(const fs::path& p, const std::string& content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const int err = whole ? 0 : errno;
  ::close(fd);
  return err;
}

// The name of the first conflicted copy of `name` made by this machine.
std::string conflicted(const std::string& name) {
  return korvel_core::engine::upload::conflict_name(
      name, korvel_core::engine::upload::device_for_names(korvel_core::port::host_device()), 0);
}

class StalledServer : public MountFixture {
 protected:
  // Held requests go on before the server is asked to stop.
  ~StalledServer() override { answer(); }

  // From here on every listing, status question, download and upload is
  // held, unanswered, until `answer`.
  void stall() {
    for (int i = 0; i < 64; ++i) {
      for (const char* method : {"GET", "HEAD", "POST"}) server->inject(method, "/api/files/cat", hold());
      server->inject("GET", "/api/files/ls", hold());
    }
  }
  void answer() {
    pause.open();
    server->clear_faults();
  }

  std::function<void()> pause_hook() { return pause.hook(); }

  // The names the mount lists in the folder.
  std::set<std::string> ls(const std::string& rel) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(at(rel))) out.insert(e.path().filename().string());
    return out;
  }

 private:
  Fault hold() { return Fault{.hold = pause.hook()}; }
  Pause pause;
};

// The server makes the folder but its listings hang: the folder made is
// there at once, not an I/O error for want of a listing that shows it.
TEST_F(StalledServer, AFolderMadeWhileListingsHangIsThere) {
  put("old.txt", "server's");
  mount();
  ASSERT_EQ(ls(""), std::set<std::string>{"old.txt"});
  for (int i = 0; i < 64; ++i) server->inject("GET", "/api/files/ls", Fault{.hold = pause_hook()});
  ASSERT_EQ(::mkdir(at("made").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_TRUE(fs::is_directory(at("made")));
  answer();
  EXPECT_TRUE(fs::is_directory(served("made")));
}

// One folder listed before the server stalled, whose listing another
// client's change has put out of date, and one never listed. In both the
// names are made at once (within a bound far below the HTTP time-out of
// 30 s that every lookup waited for): the first from its last listing, the
// second after one short wait from what the ledger knows. A name the other
// client took meanwhile ends as a conflicted copy, the server's file kept.
TEST_F(StalledServer, MakingFilesNeitherWaitsForTheServerNorOverwritesIt) {
  struct Folder {
    std::string name;
    std::chrono::seconds within;
    std::set<std::string> during;  // its listing while the server is stalled
  };
  const std::vector<Folder> folders{
      {"listed", 10s, {"a.txt", "b.txt", "old.txt", "taken.txt"}},
      {"unlisted", 20s, {"a.txt", "b.txt", "taken.txt"}},
  };
  for (const auto& f : folders) put(f.name + "/old.txt", "server's");
  mount(true);
  ASSERT_EQ(ls(""), (std::set<std::string>{"listed", "unlisted"}));
  ASSERT_EQ(ls("listed"), std::set<std::string>{"old.txt"});
  ASSERT_TRUE(eventually([&] { return server->open_streams() > 0; }));

  stall();
  // Another client's files, made just before the server stopped answering;
  // the change stream tells of them.
  for (const auto& f : folders) put(f.name + "/taken.txt", "theirs");
  ASSERT_TRUE(eventually([&] {
    auto entry = adapter->tree().listings().entry(RelPath("listed"));
    return entry && entry->outdated;
  }));

  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    const auto start = std::chrono::steady_clock::now();
    // Checked after each step, so that a mount that waits ends the test
    // after one time-out rather than one per name.
    auto in_time = [&](const std::string& step) {
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, f.within) << step << " after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      return took < f.within;
    };
    for (const std::string name : {"a.txt", "b.txt", "taken.txt"}) {
      const int err = save(at(f.name + "/" + name), "mine " + name);
      ASSERT_EQ(err, 0) << name << ": " << std::strerror(err);
      if (!in_time("making " + name)) return;
    }
    EXPECT_EQ(ls(f.name), f.during);
    if (!in_time("listing")) return;
  }

  answer();
  settle();
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    const std::string copy = conflicted("taken.txt");
    for (const std::string name : {"a.txt", "b.txt"})
      EXPECT_EQ(read_file(served(f.name + "/" + name)), "mine " + name);
    EXPECT_EQ(read_file(served(f.name + "/old.txt")), "server's");
    EXPECT_EQ(read_file(served(f.name + "/taken.txt")), "theirs") << "overwritten unseen";
    EXPECT_EQ(read_file(served(f.name + "/" + copy)), "mine taken.txt");
    const std::set<std::string> all{"a.txt", "b.txt", "old.txt", "taken.txt", copy};
    EXPECT_TRUE(eventually([&] { return ls(f.name) == all; })) << ls(f.name).size() << " names";
    EXPECT_EQ(read_file(at(f.name + "/taken.txt")), "theirs");
  }
}

}  // namespace
}  // namespace korvel_test
