// Sequences of ordinary file operations on a real mount that once lost or
// hid data, each checked where it matters: the server's folder, the mount
// and the journal once the sync has settled, and all three again after a
// restart over the same data folder. Some also crash in between: the mount
// and the engine go without a flush, as under kill -9.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/fs/follow_hook.hpp"
#include "engine/notices.hpp"
#include "engine/state/state.hpp"
#include "engine/upload/upload.hpp"
#include "korvel_core/async/clock.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/port.hpp"
#include "korvel_core/remote/http.hpp"
#include "korvel_core/remote/quorvanta.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/wire/attributes.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "korvel_linux/wire/pool.hpp"
#include "support/case_names.hpp"
#include "support/eventually.hpp"
#include "support/fill.hpp"
#include "support/mount_fixture.hpp"
#include "support/pause.hpp"
#include "support/run_once_at.hpp"
#include "support/sql_rows.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;  // path -> content; folders end in "/"

// Long contents compare by size and hash, so a failure prints a line, not
// the file.
std::string digest(const std::string& content) {
  if (content.size() <= 40) return content;
  return fmt::format("{} bytes, hash {:016x}", content.size(), std::hash<std::string>{}(content));
}

Tree tree_of(const fs::path& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = digest(read_file(it->path()));
  }
  return out;
}

std::string show(const Tree& tree) {
  std::string out;
  for (const auto& [path, content] : tree) {
    out += path;
    if (path.back() != '/') out += " (" + std::to_string(content.size()) + " bytes)";
    out += "\n";
  }
  return out;
}

// Writes the whole content through one descriptor, as an editor saves.
int save(const fs::path& p, const std::string& content, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) return errno;
  const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const int err = whole ? 0 : errno;
  ::close(fd);
  return err;
}

// A descriptor closed when the case ends, failed or not, so that the mount
// can be taken down.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return ::close(std::exchange(fd, -1)); }
};

class MountFaults : public MountFixture, public ::testing::WithParamInterface<std::size_t> {
 public:
  // What the cases below reach for.
  using MountFixture::adapter;
  using MountFixture::at;
  using MountFixture::mnt;
  using MountFixture::mount;
  using MountFixture::put;
  using MountFixture::settle;
  using MountFixture::served;
  using MountFixture::served_as;
  using MountFixture::server;
  using MountFixture::stop;

  fs::path db() const { return dir / "data" / "korvel.db"; }
  fs::path cached(const std::string& rel) const { return dir / "data" / "cache" / rel; }

  // `rel` on the server with `content` of an hour ago, and the mount started
  // by a clock that stands still until the case moves it, deaf to copies
  // that land: the kernel hears of a new version only by what the mount
  // answers it.
  std::shared_ptr<korvel_core::async::clock::ManualClock> mount_over_an_old(const std::string& rel,
                                                                            const std::string& content) {
    put(rel, content);
    fs::last_write_time(served(rel), fs::file_time_type::clock::now() - 1h);
    auto clock = std::make_shared<korvel_core::async::clock::ManualClock>();
    mount(false, clock);
    adapter->engine()->on_landed(nullptr);
    return clock;
  }

  std::vector<std::string> journal() { return sql_rows(db(), "SELECT op, path FROM journal ORDER BY seq"); }

  // A restart over the same data folder. `crash`: without letting the
  // scheduler push anything first, as a kill would; what is on disk is all
  // the next run has.
  void restart(bool crash = false) {
    if (!crash) settle();
    stop();
    mount();
  }

  // The server's folder, the mount and the journal, as they must be.
  void expect_settled(const Tree& server_tree, const Tree& mount_tree, const char* when) {
    SCOPED_TRACE(when);
    settle();
    EXPECT_EQ(tree_of(dir / "server"), server_tree) << "server:\n" << show(tree_of(dir / "server"));
    EXPECT_EQ(tree_of(mnt), mount_tree) << "mount:\n" << show(tree_of(mnt));
    if (server_tree == mount_tree) {
      // A settled plan's row is removed by a write the ledger's own thread
      // commits after the state lock is let go (the scheduler's idle status
      // can come first); the file is read once that commit is in. A row
      // that stays for good still fails here, when the wait gives up.
      EXPECT_TRUE(eventually([&] { return adapter->engine()->state()->ledger.behind() == nullptr; }))
          << "the ledger never committed its queued writes";
      EXPECT_EQ(journal(), std::vector<std::string>{}) << "nothing may be left to replay";
    }
  }
};

struct Case {
  const char* name;
  std::function<void(MountFaults&)> act;
  Tree server;
  Tree mount;      // empty: as the server
  Tree restarted;  // the server and the mount after a restart; empty: as the mount
  bool crash = false;  // restart without letting the sync settle first
};

// The name of the first conflicted copy of `name` made by this machine.
std::string conflicted(const std::string& name) {
  return korvel_core::engine::upload::conflict_name(
      name, korvel_core::engine::upload::device_for_names(korvel_core::port::host_device()), 0);
}

// Another client's edit of `rel` to `content` of the same size, with the
// time the server's file had (the same second as the version the mount
// knows), once its report has reached the mount.
void same_second_edit(MountFaults& t, const std::string& rel, const std::string& content) {
  const auto served = t.served(rel);
  const auto when = fs::last_write_time(served);
  // Within the same second, as the server tells times, yet another time on disk.
  const auto second = std::chrono::floor<std::chrono::seconds>(when);
  const auto other = when - second >= 500ms ? second + 1ms : second + 999ms;
  korvel_core::log::Capture logs;
  t.server->edit({served}, [&] {
    write_file(served, content);
    fs::last_write_time(served, other);
  });
  const auto& engine = t.adapter->engine();
  ASSERT_TRUE(eventually([&] { return engine->notices().doubted(korvel_core::path::RelPath(rel)); }))
      << "the report of the edit never reached the mount";
  // The log names the change that was not ours, for the conflict it may bring.
  EXPECT_TRUE(logs.contains(korvel_core::log::Level::Info, rel + ": changed on the server, not from here"));
}

// Saves each of `sent` to "x" until the server has it, then an edit whose
// first try is turned away, so that it goes up only after another client's
// edit of the same second, to `theirs`, has been reported.
void edit_behind_a_report(MountFaults& t, std::initializer_list<const char*> sent, const std::string& edit,
                          const std::string& theirs) {
  t.mount(true);
  for (const char* content : sent) {
    ASSERT_EQ(save(t.at("x"), content), 0);
    ASSERT_TRUE(t.served_as("x", content));
  }
  t.settle();
  t.server->inject("POST", "/api/files/cat", Fault{.status = 503});
  ASSERT_EQ(save(t.at("x"), edit), 0);
  same_second_edit(t, "x", theirs);
}

// A report of a change at `rel` that nobody made, once it has reached the
// mount. Reports carry no version: a late report of another client's change
// that this mount had fetched already is counted against our next upload,
// and that upload's own report is then one too many, as this one is.
void report_too_many(MountFaults& t, const std::string& rel) {
  t.server->emit_change("save", "/" + rel);
  const auto& engine = t.adapter->engine();
  ASSERT_TRUE(eventually([&] { return engine->notices().doubted(korvel_core::path::RelPath(rel)); }))
      << "the report never reached the mount";
}

// Edits "a" on the mount, then stops as a stop inside rename("a", "b")
// would: the move and its marker are journaled, the cache copy is still
// under "a"; and mounts again.
void edit_then_cut_rename(MountFaults& t) {
  ASSERT_EQ(save(t.at("a"), "a, edited here"), 0);
  t.stop();
  sql_exec(t.db(),
           "DELETE FROM journal WHERE op = 'w' AND path = 'a';"
           "INSERT INTO journal(op, path, dest) VALUES ('M', 'a', 'b');"
           "INSERT INTO journal(op, path) VALUES ('w', 'b');");
  t.mount();
}

// After "a" was renamed to "b": a new file renamed over "b", appended to,
// and renamed on to "d", which alone must stay.
// Saves "new, and ours" as "x" on the mount; the server stores that upload
// but hangs up before its answer, as when the mount is killed in between.
// `then` (a system call's result: 0 or -1) runs while the upload is held.
void after_an_unanswered_upload(MountFaults& t, const std::function<int()>& then) {
  Pause pause;
  t.server->inject("POST", "/api/files/cat", Fault{.hang_up_after_store = true, .hold = pause.hook()});
  ASSERT_EQ(save(t.at("x"), "new, and ours"), 0);
  ASSERT_TRUE(pause.wait_reached());
  ASSERT_EQ(then(), 0) << std::strerror(errno);
  pause.open();
}

void over_b_and_on(MountFaults& t) {
  ASSERT_EQ(save(t.at("c"), "second"), 0);
  ASSERT_EQ(::rename(t.at("c").c_str(), t.at("b").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(save(t.at("b"), "+", O_WRONLY | O_APPEND), 0);
  ASSERT_EQ(::rename(t.at("b").c_str(), t.at("d").c_str()), 0) << std::strerror(errno);
}

// "a" is on the server and listed, never read here; it is renamed to "b"
// (over a new file of that name when `over_new`) and, before the server
// has made the move, patched in the middle through a descriptor.
void patch_after_rename(MountFaults& t, bool over_new) {
  t.put("a", "the first part, the second and the rest");
  Pause pause;
  t.server->inject("POST", "/api/files/mv", Fault{.hold = pause.hook()});
  t.mount();
  ASSERT_EQ(run_program({"ls", t.at("").string()}).status, 0);
  if (over_new) {
    ASSERT_EQ(save(t.at("b"), "new"), 0);
  }
  ASSERT_EQ(::rename(t.at("a").c_str(), t.at("b").c_str()), 0) << std::strerror(errno);
  Descriptor d{::open(t.at("b").c_str(), O_RDWR)};
  ASSERT_GE(d.fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(d.fd, "PATCHED", 7, 16), 7) << std::strerror(errno);
  ASSERT_EQ(d.release(), 0);
  EXPECT_EQ(read_file(t.at("b")), "the first part, PATCHEDond and the rest");
  pause.open();
}

// "x" is read through a descriptor open for writing; another client saves
// a newer version, which the mount lists, and a second reader opens the
// name (reading one version whole: the writer's, which the path keeps
// while it is open); the descriptor then empties the file and writes
// `mine` (if any) into it.
void edit_over_a_newer_fetch(MountFaults& t, const std::string& mine) {
  t.put("x", "old, read here");
  fs::last_write_time(t.served("x"), fs::file_time_type::clock::now() - 1h);
  t.mount();
  Descriptor edit{::open(t.at("x").c_str(), O_RDWR)};
  ASSERT_GE(edit.fd, 0) << std::strerror(errno);
  std::string read(64, '\0');
  const ssize_t got = ::pread(edit.fd, read.data(), read.size(), 0);
  ASSERT_GE(got, 0) << std::strerror(errno);
  read.resize(static_cast<std::size_t>(got));
  ASSERT_EQ(read, "old, read here");
  write_file(t.served("x"), "theirs, newer");
  ASSERT_TRUE(eventually([&] {
    auto listed = korvel_linux::adapter::fs::Fs(t.adapter).listed_child(korvel_core::path::RelPath(), "x");
    return listed && *listed && (*listed)->size == std::string("theirs, newer").size();
  })) << "the newer version never reached the mount";
  const std::string other = read_file(t.at("x"));
  EXPECT_TRUE(other == "old, read here" || other == "theirs, newer")
      << "another open read \"" << other << "\"";
  ASSERT_EQ(::ftruncate(edit.fd, 0), 0) << std::strerror(errno);
  if (!mine.empty()) {
    ASSERT_EQ(::pwrite(edit.fd, mine.data(), mine.size(), 0), static_cast<ssize_t>(mine.size()))
        << std::strerror(errno);
  }
  ASSERT_EQ(edit.release(), 0) << std::strerror(errno);
}

// Renames folders as `mv -T` does: "a", just made, onto the empty folder
// "b" also made here; "s", listed by the server, onto its empty folder "e";
// "n" onto the folder "full", which holds a file, and that is refused.
void rename_onto_folders(MountFaults& t) {
  t.put("s/g", "g");
  t.put("full/kept", "kept");
  ASSERT_TRUE(fs::create_directories(t.served("e")));
  t.mount();
  for (const char* folder : {"a", "b", "n"}) ASSERT_EQ(::mkdir(t.at(folder).c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(save(t.at("a/f"), "x"), 0);
  ASSERT_EQ(save(t.at("n/h"), "h"), 0);
  ASSERT_EQ(::rename(t.at("a").c_str(), t.at("b").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(t.at("s").c_str(), t.at("e").c_str()), 0) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::rename(t.at("n").c_str(), t.at("full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY) << std::strerror(errno);
  EXPECT_EQ(read_file(t.at("b/f")), "x");
  EXPECT_EQ(read_file(t.at("e/g")), "g");
}

// A file of more than one upload piece.
const std::string& big() {
  static const std::string content(100'000, 'b');
  return content;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a deletion keeps neither a new folder nor a new file hidden",
       [](MountFaults& t) {
         t.put("p/x", "x");
         t.mount();
         ASSERT_EQ(run_program({"ls", t.at("p").string()}).status, 0);
         ASSERT_EQ(::unlink(t.at("p/x").c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(::mkdir(t.at("p/b").c_str(), 0755), 0) << std::strerror(errno);
         ASSERT_EQ(::mkdir(t.at("top").c_str(), 0755), 0) << "a folder in an ancestor: " << std::strerror(errno);
         auto ls = run_program({"ls", t.at("p").string()});
         EXPECT_EQ(ls.out, "b\n");
         ASSERT_EQ(save(t.at("p/y"), "y"), 0);
         ASSERT_TRUE(t.served_as("p/y", "y"));
         t.settle();
         struct stat st {};
         EXPECT_EQ(::stat(t.at("p/y").c_str(), &st), 0) << "uploaded, and still there: " << std::strerror(errno);
       },
       {{"p/", ""}, {"p/b/", ""}, {"p/y", "y"}, {"top/", ""}},
       {},
       {}},
      {"a file deleted while it uploads stays deleted",
       [](MountFaults& t) {
         Pause pause;
         t.server->inject("POST", "/api/files/cat", Fault{.hold = pause.hook()});
         t.mount();
         ASSERT_EQ(save(t.at("doomed"), big()), 0);
         ASSERT_TRUE(pause.wait_reached());
         ASSERT_EQ(::unlink(t.at("doomed").c_str()), 0) << std::strerror(errno);
         pause.open();
       },
       {},
       {},
       {}},
      {"an edit survives a rename made while its upload waits",
       [](MountFaults& t) {
         t.put("a", "old");
         Pause pause;
         for (int i = 0; i < 4; ++i) t.server->inject("POST", "/api/files/cat", Fault{.hold = pause.hook()});
         t.mount();
         ASSERT_EQ(read_file(t.at("a")), "old");
         for (int i = 0; i < 4; ++i) ASSERT_EQ(save(t.at("busy" + std::to_string(i)), "busy"), 0);
         ASSERT_TRUE(pause.wait_reached(4)) << "every upload slot taken";
         ASSERT_EQ(save(t.at("a"), "new"), 0);
         const auto& engine = t.adapter->engine();
         ASSERT_TRUE(eventually([&] { return engine->pending() == 5; })) << "the save of \"a\" is planned, waiting";
         const int writer = ::open(t.at("a").c_str(), O_WRONLY);
         ASSERT_GE(writer, 0) << std::strerror(errno);
         ASSERT_EQ(::rename(t.at("a").c_str(), t.at("b").c_str()), 0) << std::strerror(errno);
         // The queued save of "a" runs while the rename still waits for the writer.
         pause.open();
         EXPECT_TRUE(eventually([&] { return engine->pending() == 0; }, 20s));
         ::close(writer);
       },
       {{"b", "new"}, {"busy0", "busy"}, {"busy1", "busy"}, {"busy2", "busy"}, {"busy3", "busy"}},
       {},
       {}},
      {"a folder rename does not wait for an upload elsewhere",
       [](MountFaults& t) {
         t.put("d/inside", "in d");
         Pause pause;
         t.server->inject("POST", "/api/files/cat", Fault{.hold = pause.hook()});
         t.mount();
         ASSERT_EQ(save(t.at("elsewhere"), "held"), 0);
         ASSERT_TRUE(pause.wait_reached());
         std::atomic<bool> done{false};
         int result = -1;
         std::thread mover([&] {
           result = ::rename(t.at("d").c_str(), t.at("e").c_str());
           done = true;
         });
         const bool quick = eventually([&] { return done.load(); }, 20s);
         pause.open();
         mover.join();
         EXPECT_TRUE(quick) << "the rename waited for another file's upload";
         EXPECT_EQ(result, 0) << std::strerror(errno);
       },
       {{"e/", ""}, {"e/inside", "in d"}, {"elsewhere", "held"}},
       {},
       {}},
      // The kernel holds the old copy's size when a newer copy lands, and
      // hears of the landing only later (here: never). The open descriptor
      // keeps its version, whole; a new open, and a stat, see all of the
      // longer one, though the listing still tells of the old.
      {"a descriptor open when a longer version lands keeps its own and a new open reads all of the new",
       [](MountFaults& t) {
         t.put("x", "old, short");
         fs::last_write_time(t.served("x"), fs::file_time_type::clock::now() - 1h);
         t.mount();
         ASSERT_EQ(read_file(t.at("x")), "old, short");
         Descriptor reader{::open(t.at("x").c_str(), O_RDONLY)};
         ASSERT_GE(reader.fd, 0) << std::strerror(errno);
         const std::string longer = "theirs, and longer: " + std::string(9'000, 'l');
         write_file(t.served("x"), longer);
         const auto& engine = t.adapter->engine();
         engine->on_landed(nullptr);
         ASSERT_TRUE(engine->block_on(korvel_core::engine::cache::Cache(engine).hydrate(
             korvel_core::path::RelPath("x"), std::nullopt)));
         auto got = korvel_core::read_all(reader.fd);
         ASSERT_TRUE(got) << got.error().to_string();
         EXPECT_EQ(digest(*got), digest("old, short")) << "read through the open descriptor";
         EXPECT_EQ(digest(read_file(t.at("x"))), digest(longer)) << "read through a new open";
         EXPECT_EQ(fs::file_size(t.at("x")), longer.size()) << "the path's size";
       },
       {{"x", digest("theirs, and longer: " + std::string(9'000, 'l'))}},
       {},
       {}},
      // The same when the open itself fetches the longer version: the
      // kernel still holds the size it was told before the open, and the
      // mount's clock, not the kernel's, says the listing is old.
      {"an open that fetches a longer version reads all of it",
       [](MountFaults& t) {
         auto clock = t.mount_over_an_old("x", "old, short");
         ASSERT_EQ(read_file(t.at("x")), "old, short");
         write_file(t.served("x"), "theirs, and longer: " + std::string(9'000, 'l'));
         clock->advance(1min);
         EXPECT_EQ(digest(read_file(t.at("x"))), digest("theirs, and longer: " + std::string(9'000, 'l')));
         // The sync settles by a clock that moves.
         t.stop();
         t.mount();
       },
       {{"x", digest("theirs, and longer: " + std::string(9'000, 'l'))}},
       {},
       {}},
      // A conflict sets the local edit aside (its copy moves to the
      // conflicted copy's name) a moment before the server's version is
      // recorded for the path. A file opened in between is the server's
      // version, which the kernel must not end at the edit's size.
      {"a file opened while its edit is set aside reads the server's whole version",
       [](MountFaults& t) {
         auto clock = t.mount_over_an_old("x", "old");
         ASSERT_EQ(save(t.at("x"), "mine, short", O_WRONLY | O_TRUNC), 0);
         struct ::stat st {};
         ASSERT_EQ(::stat(t.at("x").c_str(), &st), 0);
         ASSERT_EQ(st.st_size, 11);
         write_file(t.served("x"), "theirs, and longer: " + std::string(9'000, 't'));
         clock->advance(1min);
         fs::remove(t.cached("x"));
         EXPECT_EQ(digest(read_file(t.at("x"))), digest("theirs, and longer: " + std::string(9'000, 't')));
         t.stop();
         t.mount();
       },
       {{"x", digest("theirs, and longer: " + std::string(9'000, 't'))}},
       {},
       {}},
      // Until the three are folded into one save (never, by a clock that
      // stands still), the file's way back must not read as its going.
      {"a file moved out, written and moved back is listed in its folder",
       [](MountFaults& t) {
         t.put("d/f", "first");
         t.mount(false, std::make_shared<korvel_core::async::clock::ManualClock>());
         ASSERT_EQ(read_file(t.at("d/f")), "first");
         ASSERT_EQ(::rename(t.at("d/f").c_str(), t.at("f").c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(save(t.at("f"), "+more", O_WRONLY | O_APPEND), 0);
         ASSERT_EQ(::rename(t.at("f").c_str(), t.at("d/f").c_str()), 0) << std::strerror(errno);
         EXPECT_EQ(tree_of(t.at("d")), (Tree{{"f", "first+more"}}));
         // A lookup of the name, not the kernel's entry from the rename.
         const auto attr = korvel_linux::adapter::fs::Fs(t.adapter).attr(korvel_core::path::RelPath("d/f"));
         ASSERT_TRUE(attr);
         EXPECT_TRUE(attr->has_value()) << "d/f looked up alone";
         t.stop();
         t.mount();
       },
       {{"d/", ""}, {"d/f", "first+more"}},
       {},
       {}},
      {"a save the server refuses for good is dropped, not retried for ever",
       [](MountFaults& t) {
         t.put("q/inside", "i");
         t.server->inject("POST", "/api/files/cat", Fault{.status = 400});
         t.mount();
         ASSERT_EQ(save(t.at("refused"), "mine"), 0);
         t.settle();
         // Nothing left to hold back a folder made again in place of a removed one.
         ASSERT_EQ(::unlink(t.at("q/inside").c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(::rmdir(t.at("q").c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(::mkdir(t.at("q").c_str(), 0755), 0) << std::strerror(errno);
       },
       // The refused file stays the user's, in the mount; the next start tries it once more.
       {{"q/", ""}},
       {{"q/", ""}, {"refused", "mine"}},
       {{"q/", ""}, {"refused", "mine"}}},
      {"an append after a delete in the folder lands after the whole file",
       [](MountFaults& t) {
         t.mount();
         ASSERT_EQ(::mkdir(t.at("p").c_str(), 0755), 0);
         ASSERT_EQ(save(t.at("p/x"), "x"), 0);
         ASSERT_EQ(::unlink(t.at("p/x").c_str()), 0);
         ASSERT_EQ(save(t.at("p/a"), big()), 0);
         ASSERT_TRUE(t.served_as("p/a", big()));
         std::this_thread::sleep_for(600ms);  // the settled upload expires the listing
         ASSERT_EQ(save(t.at("p/a"), "+tail", O_WRONLY | O_CREAT | O_APPEND), 0);
       },
       {{"p/", ""}, {"p/a", digest(big() + "+tail")}},
       {},
       {}},
      {"a file moved over another shows its own size until the move is sent",
       [](MountFaults& t) {
         t.put("A", std::string(87'618, 'A'));
         t.put("B", std::string(3'402, 'B'));
         Pause pause;
         t.server->inject("POST", "/api/files/mv", Fault{.hold = pause.hook()});
         t.mount();
         ASSERT_EQ(read_file(t.at("A")).size(), 87'618u);
         ASSERT_EQ(read_file(t.at("B")).size(), 3'402u);
         ASSERT_EQ(::rename(t.at("A").c_str(), t.at("B").c_str()), 0) << std::strerror(errno);
         struct stat st {};
         ASSERT_EQ(::stat(t.at("B").c_str(), &st), 0);
         EXPECT_EQ(st.st_size, 87'618);
         EXPECT_EQ(read_file(t.at("B")), std::string(87'618, 'A'));
         ASSERT_EQ(save(t.at("B"), "+", O_WRONLY | O_APPEND), 0);
         pause.open();
       },
       {{"B", digest(std::string(87'618, 'A') + "+")}},
       {},
       {}},
      {"a file never read here, renamed and then patched in place, keeps its bytes",
       [](MountFaults& t) { patch_after_rename(t, false); },
       {{"b", "the first part, PATCHEDond and the rest"}},
       {},
       {}},
      {"the same over a new file",
       [](MountFaults& t) { patch_after_rename(t, true); },
       {{"b", "the first part, PATCHEDond and the rest"}},
       {},
       {}},
      {"a file fetched through a pending move over another leaves that one's version known",
       [](MountFaults& t) {
         t.put("x", "x, read here");
         t.put("y", "y, never read here");
         Pause pause;
         t.server->inject("POST", "/api/files/mv", Fault{.hold = pause.hook()});
         t.mount();
         ASSERT_EQ(read_file(t.at("x")), "x, read here");
         ASSERT_EQ(::rename(t.at("y").c_str(), t.at("x").c_str()), 0) << std::strerror(errno);
         // Fetched from "y" on the server, where it still is.
         ASSERT_EQ(save(t.at("x"), "+", O_WRONLY | O_APPEND), 0);
         ASSERT_EQ(::rename(t.at("x").c_str(), t.at("z").c_str()), 0) << std::strerror(errno);
         pause.open();
       },
       {{"z", "y, never read here+"}},
       {},
       {}},
      {"a rename then an emptying open cut before its file was made leave the file empty",
       [](MountFaults& t) {
         t.put("moved", "moved, then emptied");
         t.put("target", "old");
         t.mount();
         ASSERT_EQ(run_program({"ls", t.at("").string()}).status, 0);
         t.stop();
         // What a stop inside open(O_TRUNC) of "target", after renaming
         // "moved" (never fetched) over it, leaves: the rename and the
         // write are journaled, the emptied file was not made yet.
         sql_exec(t.db(),
                  "INSERT INTO journal(op, path, dest) VALUES ('M', 'moved', 'target');"
                  "INSERT INTO journal(op, path) VALUES ('w', 'target');");
         t.mount();
       },
       {{"target", ""}},
       {},
       {}},
      {"an edit whose upload failed, renamed just before a crash, keeps its content",
       [](MountFaults& t) {
         t.put("x", "old");
         t.mount();
         ASSERT_EQ(read_file(t.at("x")), "old");
         t.server->inject("POST", "/api/files/cat", Fault{.status = 503});
         ASSERT_EQ(save(t.at("x"), "edited here"), 0);
         // The edit is planned and its upload has failed: it waits for a
         // retry, its content in the cache only.
         const auto& engine = t.adapter->engine();
         ASSERT_TRUE(eventually([&] {
           auto s = engine->state();
           for (const auto& [seq, entry] : s->journal.plans)
             if (entry.attempts > 0) return true;
           return false;
         })) << "the upload never failed";
         ASSERT_EQ(::rename(t.at("x").c_str(), t.at("y").c_str()), 0) << std::strerror(errno);
       },
       {{"y", "edited here"}},
       {},
       {},
       true},
      {"an edit renamed by a call cut before its cache copy moved is found under the new name",
       [](MountFaults& t) {
         t.put("a", "old a");
         t.mount();
         edit_then_cut_rename(t);
       },
       {{"b", "a, edited here"}},
       {},
       {}},
      {"the same over a file it replaces",
       [](MountFaults& t) {
         t.put("a", "old a");
         t.put("b", "old b, longer");
         t.mount();
         ASSERT_EQ(read_file(t.at("b")), "old b, longer");
         edit_then_cut_rename(t);
       },
       {{"b", "a, edited here"}},
       {},
       {}},
      {"a deletion does not take a version the server got since",
       [](MountFaults& t) {
         t.put("x", "seen here");
         t.mount();
         ASSERT_EQ(read_file(t.at("x")), "seen here");
         ASSERT_EQ(::unlink(t.at("x").c_str()), 0) << std::strerror(errno);
         // Before the removal is replayed, someone else saves a new version.
         write_file(t.served("x"), "theirs, newer");
       },
       {{"x", "theirs, newer"}},
       {},
       {}},
      {"a rename over a file does not replace a version the server got since",
       [](MountFaults& t) {
         t.put("a", "mine");
         t.put("b", "theirs, old");
         t.mount();
         ASSERT_EQ(read_file(t.at("a")), "mine");
         ASSERT_EQ(read_file(t.at("b")), "theirs, old");
         ASSERT_EQ(::rename(t.at("a").c_str(), t.at("b").c_str()), 0) << std::strerror(errno);
         write_file(t.served("b"), "theirs, newer");
       },
       {{"b", "theirs, newer"}, {conflicted("b"), "mine"}},
       {},
       {}},
      {"an edit through a descriptor open while its upload meets another client's version keeps both",
       [](MountFaults& t) {
         t.put("c", "base");
         fs::last_write_time(t.served("c"), fs::file_time_type::clock::now() - 1h);
         Pause pause;
         t.server->inject("POST", "/api/files/cat", Fault{.hold = pause.hook()});
         t.mount();
         ASSERT_EQ(read_file(t.at("c")), "base");
         ASSERT_EQ(save(t.at("c"), "ours, first", O_WRONLY | O_TRUNC), 0);
         ASSERT_TRUE(pause.wait_reached());
         write_file(t.served("c"), "theirs");
         // Read whole, emptied, and not yet written when the upload's answer comes.
         Descriptor edit{::open(t.at("c").c_str(), O_RDWR)};
         ASSERT_GE(edit.fd, 0) << std::strerror(errno);
         std::string read(64, '\0');
         const ssize_t got = ::pread(edit.fd, read.data(), read.size(), 0);
         ASSERT_GE(got, 0) << std::strerror(errno);
         read.resize(static_cast<std::size_t>(got));
         ASSERT_EQ(read, "ours, first");
         ASSERT_EQ(::ftruncate(edit.fd, 0), 0) << std::strerror(errno);
         const auto& engine = t.adapter->engine();
         pause.open();
         ASSERT_TRUE(eventually([&] { return engine->state()->journal.running.empty(); }))
             << "the upload's replay never ended";
         const std::string second = "ours, second and longer";
         ASSERT_EQ(::pwrite(edit.fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()))
             << std::strerror(errno);
         std::string back(second.size() + 8, '\0');
         const ssize_t again = ::pread(edit.fd, back.data(), back.size(), 0);
         ASSERT_GE(again, 0) << "read through the open descriptor: " << std::strerror(errno);
         back.resize(static_cast<std::size_t>(again));
         EXPECT_EQ(back, second);
         EXPECT_EQ(edit.release(), 0) << std::strerror(errno);
       },
       // "ours, first" was read by the edit that replaced it; "theirs" never was.
       {{"c", "theirs"}, {conflicted("c"), "ours, second and longer"}},
       {},
       {}},
      // A descriptor opened for writing and read; another client's newer
      // version is listed and another reader opens the name; then the
      // descriptor empties the file, or empties and writes it. The newer
      // version was never read through it, so it must not be replaced.
      {"an edit through a descriptor opened before a newer version was fetched keeps that version",
       [](MountFaults& t) { edit_over_a_newer_fetch(t, "mine"); },
       {{"x", "theirs, newer"}, {conflicted("x"), "mine"}},
       {},
       {}},
      {"emptying through such a descriptor keeps the newer version too",
       [](MountFaults& t) { edit_over_a_newer_fetch(t, ""); },
       {{"x", "theirs, newer"}, {conflicted("x"), ""}},
       {},
       {}},
      // The server cannot refuse a version of the same second and size as the
      // one a save names; the change stream's report of it must count.
      {"a change reported with our own upload's time and size is not edited over",
       [](MountFaults& t) {
         t.mount(true);
         ASSERT_EQ(save(t.at("x"), "mine 1"), 0);
         ASSERT_TRUE(t.served_as("x", "mine 1"));
         t.settle();
         same_second_edit(t, "x", "thr 1!");
         ASSERT_EQ(save(t.at("x"), "+tail", O_WRONLY | O_APPEND), 0);
       },
       {{"x", "thr 1!+tail"}},
       {},
       {}},
      {"an edit waiting to go up when such a change is reported keeps both",
       [](MountFaults& t) { edit_behind_a_report(t, {"mine 1"}, "mine 2", "thr 1!"); },
       {{"x", "thr 1!"}, {conflicted("x"), "mine 2"}},
       {},
       {}},
      // The server still holds what we last sent; the report is one too many.
      {"a report too many for a file the server holds as we last sent it is no conflict",
       [](MountFaults& t) {
         t.mount(true);
         for (const char* mine : {"mine 1", ""}) {
           ASSERT_EQ(save(t.at("x"), mine), 0);
           ASSERT_TRUE(t.served_as("x", mine));
           t.settle();
           report_too_many(t, "x");
           ASSERT_EQ(save(t.at("x"), "mine 2"), 0);
           ASSERT_TRUE(t.served_as("x", "mine 2"));
         }
       },
       {{"x", "mine 2"}},
       {},
       {}},
      {"an older upload of ours put back by another client is no report too many",
       [](MountFaults& t) { edit_behind_a_report(t, {"mine 1", "mine 2"}, "mine 3", "mine 1"); },
       {{"x", "mine 1"}, {conflicted("x"), "mine 3"}},
       {},
       {}},
      {"nor for its removal or a rename over it",
       [](MountFaults& t) {
         t.mount(true);
         for (const char* name : {"x", "y", "z"}) ASSERT_EQ(save(t.at(name), std::string("mine ") + name), 0);
         ASSERT_TRUE(t.served_as("z", "mine z"));
         t.settle();
         report_too_many(t, "x");
         report_too_many(t, "y");
         ASSERT_EQ(::unlink(t.at("x").c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(::rename(t.at("z").c_str(), t.at("y").c_str()), 0) << std::strerror(errno);
       },
       {{"y", "mine z"}},
       {},
       {}},
      {"such a change is not deleted, nor replaced by a rename over it",
       [](MountFaults& t) {
         t.put("src", "moved here");
         t.mount(true);
         ASSERT_EQ(save(t.at("x"), "mine 1"), 0);
         ASSERT_EQ(save(t.at("y"), "mine 1"), 0);
         ASSERT_TRUE(t.served_as("x", "mine 1"));
         ASSERT_TRUE(t.served_as("y", "mine 1"));
         ASSERT_EQ(read_file(t.at("src")), "moved here");
         t.settle();
         same_second_edit(t, "x", "thr 1!");
         same_second_edit(t, "y", "thr 2!");
         ASSERT_EQ(::unlink(t.at("x").c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(::rename(t.at("src").c_str(), t.at("y").c_str()), 0) << std::strerror(errno);
       },
       {{"x", "thr 1!"}, {"y", "thr 2!"}, {conflicted("y"), "moved here"}},
       {},
       {}},
      {"a rename left from before a crash, then renames over its target and on",
       [](MountFaults& t) {
         t.put("a", "first");
         // A clock that stands still folds nothing: the rename cannot go out
         // (and meet the hold below) before the crash.
         t.mount(false, std::make_shared<korvel_core::async::clock::ManualClock>());
         ASSERT_EQ(read_file(t.at("a")), "first");
         ASSERT_EQ(::rename(t.at("a").c_str(), t.at("b").c_str()), 0) << std::strerror(errno);
         // The rename goes out again after the restart, and is on its way
         // while the others are made.
         Pause pause;
         t.server->inject("POST", "/api/files/mv", Fault{.hold = pause.hook()});
         t.restart(true);
         ASSERT_TRUE(pause.wait_reached());
         over_b_and_on(t);
         pause.open();
       },
       {{"d", "second+"}},
       {},
       {}},
      {"a rename the server made while the crash cut its answer, then renames over its target and on",
       [](MountFaults& t) {
         t.put("a", "first");
         Pause refused;
         t.server->inject("POST", "/api/files/mv", Fault{.status = 503, .hold = refused.hook()});
         t.mount();
         ASSERT_EQ(read_file(t.at("a")), "first");
         ASSERT_EQ(::rename(t.at("a").c_str(), t.at("b").c_str()), 0) << std::strerror(errno);
         ASSERT_TRUE(refused.wait_reached());
         refused.open();
         const auto& engine = t.adapter->engine();
         ASSERT_TRUE(eventually([&] { return engine->state()->journal.running.empty(); }));
         t.stop();
         fs::rename(t.served("a"), t.served("b"));
         Pause pause;
         t.server->inject("POST", "/api/files/mv", Fault{.hold = pause.hook()});
         t.mount();
         over_b_and_on(t);
         pause.open();
       },
       {{"d", "second+"}},
       {},
       {}},
      // What the server holds after an upload whose answer was lost is ours,
      // and the change that followed it may replace it.
      {"a removal after an upload the server stored without answering",
       [](MountFaults& t) {
         t.put("x", "old");
         t.mount();
         ASSERT_EQ(read_file(t.at("x")), "old");
         after_an_unanswered_upload(t, [&] { return ::unlink(t.at("x").c_str()); });
       },
       {},
       {},
       {}},
      {"a new file removed after an upload the server stored without answering",
       [](MountFaults& t) {
         t.mount();
         after_an_unanswered_upload(t, [&] { return ::unlink(t.at("x").c_str()); });
       },
       {},
       {},
       {}},
      {"a new file renamed after an upload the server stored without answering",
       [](MountFaults& t) {
         t.mount();
         after_an_unanswered_upload(t, [&] { return ::rename(t.at("x").c_str(), t.at("y").c_str()); });
       },
       {{"y", "new, and ours"}},
       {},
       {}},
      {"a rename over a file whose upload the server stored without answering",
       [](MountFaults& t) {
         t.put("x", "old");
         t.put("y", "moving");
         t.mount();
         ASSERT_EQ(read_file(t.at("x")), "old");
         ASSERT_EQ(read_file(t.at("y")), "moving");
         after_an_unanswered_upload(t, [&] { return ::rename(t.at("y").c_str(), t.at("x").c_str()); });
       },
       {{"x", "moving"}},
       {},
       {}},
      {"an edit after an upload the server stored without answering makes no conflicted copy",
       [](MountFaults& t) {
         t.put("x", "old");
         // Else the precondition of "old" may pass for ours, stored in the same second.
         fs::last_write_time(t.served("x"), fs::file_time_type::clock::now() - 1h);
         t.mount();
         ASSERT_EQ(read_file(t.at("x")), "old");
         t.server->inject("POST", "/api/files/cat", Fault{.hang_up_after_store = true});
         ASSERT_EQ(save(t.at("x"), "first of ours"), 0);
         ASSERT_TRUE(t.served_as("x", "first of ours"));
         ASSERT_EQ(save(t.at("x"), "second of ours, longer"), 0);
       },
       {{"x", "second of ours, longer"}},
       {},
       {}},
      {"a folder removed here keeps on the server the file another client put in it unseen",
       [](MountFaults& t) {
         t.put("d/mine", "seen here");
         t.put("d/sub/mine", "seen here");
         t.mount();
         ASSERT_EQ(run_program({"ls", t.at("d").string()}).out, "mine\nsub\n");
         ASSERT_EQ(run_program({"ls", t.at("d/sub").string()}).out, "mine\n");
         t.put("d/sub/theirs", "never seen here");
         // As rm -r does it: the files, then the folders, each seen empty.
         for (const char* file : {"d/mine", "d/sub/mine"}) ASSERT_EQ(::unlink(t.at(file).c_str()), 0) << file;
         for (const char* folder : {"d/sub", "d"}) ASSERT_EQ(::rmdir(t.at(folder).c_str()), 0) << folder;
         ASSERT_TRUE(eventually([&] { return !fs::exists(t.served("d/mine")); }, 20s));
       },
       {{"d/", ""}, {"d/sub/", ""}, {"d/sub/theirs", "never seen here"}},
       {},
       {}},
      {"deletions and a rename made just before a crash are not undone",
       [](MountFaults& t) {
         for (int i = 0; i < 5; ++i) t.put("f" + std::to_string(i), "f");
         t.put("from", "moving");
         t.mount();
         ASSERT_EQ(run_program({"ls", t.mnt.string()}).status, 0);
         for (int i = 0; i < 5; ++i) ASSERT_EQ(::unlink(t.at("f" + std::to_string(i)).c_str()), 0);
         ASSERT_EQ(::rename(t.at("from").c_str(), t.at("to").c_str()), 0);
       },
       {{"to", "moving"}},
       {},
       {},
       true},
      {"a folder renamed onto an empty folder takes its place, and not onto a full one",
       [](MountFaults& t) { rename_onto_folders(t); },
       {{"b/", ""}, {"b/f", "x"}, {"e/", ""}, {"e/g", "g"}, {"full/", ""}, {"full/kept", "kept"}, {"n/", ""},
        {"n/h", "h"}},
       {},
       {}},
      {"a folder renamed onto an empty folder just before a crash stays renamed",
       [](MountFaults& t) { rename_onto_folders(t); },
       {{"b/", ""}, {"b/f", "x"}, {"e/", ""}, {"e/g", "g"}, {"full/", ""}, {"full/kept", "kept"}, {"n/", ""},
        {"n/h", "h"}},
       {},
       {},
       true},
  };
  return all;
}

TEST_P(MountFaults, EndsAsTheUserLeftIt) {
  const Case& c = cases()[GetParam()];
  c.act(*this);
  if (HasFatalFailure()) return;
  const Tree& mount_tree = c.mount.empty() ? c.server : c.mount;
  if (!c.crash) expect_settled(c.server, mount_tree, "settled");
  restart(c.crash);
  const Tree& restarted = c.restarted.empty() ? mount_tree : c.restarted;
  expect_settled(restarted, restarted, "after a restart");
}

INSTANTIATE_TEST_SUITE_P(Sequences, MountFaults, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return korvel_test::case_name(cases()[info.param].name);
                         });

// The data folder on a small file system of its own, which the test fills.
class FullDataFolder : public MountFaults {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mount("korvel-test", data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
    // A rollback journal needs new room for every change it stores; a
    // write-ahead log may have room left from earlier ones.
    write_file(data() / "korvel.toml", "[sync]\nledger_wal = false\n");
  }
  ~FullDataFolder() override {
    stop();
    // A task of the runtime the engine handed a cache file to may close it
    // a moment after the engine ended.
    if (mounted_ && !eventually([&] { return ::umount2(data().c_str(), 0) == 0; }, 2s)) {
      ADD_FAILURE() << "the data folder stayed busy: " << std::strerror(errno) << "\n" << holders();
      ::umount2(data().c_str(), MNT_DETACH);
    }
  }

  fs::path data() const { return dir / "data"; }

  // The processes that hold a file or their working folder in the data
  // folder: what keeps it from being unmounted.
  std::string holders() const {
    std::string out;
    const std::string inside = data().string() + "/";
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      std::vector<fs::path> links{proc.path() / "cwd"};
      for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) links.push_back(fd.path());
      for (const auto& link : links) {
        std::error_code lec;
        const auto target = fs::read_symlink(link, lec).string();
        if (lec || (target + "/").rfind(inside, 0) != 0) continue;
        std::string comm = read_file(proc.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        out += "  " + proc.path().filename().string() + " (" + comm + ") " + link.filename().string() + " -> " +
               target + "\n";
      }
    }
    return out;
  }

  // Takes the free room of the data folder, down to the last byte.
  void fill() {
    const int err = fill_up(data() / "filler");
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
  }
  void free_room() { fs::remove(data() / "filler"); }

  // Saves `rel` through the mount while the server turns its upload away
  // once: acknowledged, it stays in the journal to be tried again. Returns
  // once the refusal has come and the ledger has nothing left to commit
  // (a commit failing on a full disk would give back room).
  void save_refused_once(const std::string& rel, const std::string& content) {
    server->inject("POST", "/api/files/cat", Fault{.status = 503});
    ASSERT_EQ(save(at(rel), content), 0);
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : server->requests())
        if (r.method == "POST" && r.path == "/api/files/cat") return true;
      return false;
    }));
    ASSERT_TRUE(eventually([&] { return adapter->engine()->state()->ledger.behind() == nullptr; }));
  }

 private:
  bool mounted_ = false;
};

TEST_F(FullDataFolder, AnEditTheJournalCannotStoreFailsAndNothingAcknowledgedIsLost) {
  const std::string original(10'000, 'o');
  put("x", original);
  mount();
  ASSERT_EQ(read_file(at("x")), original);
  // An acknowledged save waiting to be tried again, through the full disk
  // and the restart.
  save_refused_once("y", "acknowledged");
  if (HasFatalFailure()) return;

  fill();
  if (HasFatalFailure()) return;
  const int fd = ::open(at("x").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const ssize_t written = ::pwrite(fd, "EDIT", 4, 0);
  const int write_err = written < 0 ? errno : 0;
  const int sync_err = ::fsync(fd) != 0 ? errno : 0;
  const int close_err = ::close(fd) != 0 ? errno : 0;
  EXPECT_TRUE(write_err == ENOSPC || sync_err == ENOSPC || close_err == ENOSPC)
      << "write: " << std::strerror(write_err) << ", fsync: " << std::strerror(sync_err)
      << ", close: " << std::strerror(close_err);
  // An edit that was reported done is kept; one that was refused left nothing.
  const bool acknowledged = written == 4 && sync_err == 0 && close_err == 0;
  const std::string edited = acknowledged ? "EDIT" + original.substr(4) : original;

  free_room();
  stop();
  mount();
  expect_settled({{"x", digest(edited)}, {"y", "acknowledged"}}, {{"x", digest(edited)}, {"y", "acknowledged"}},
                 "after a restart with room again");
}

// The server is slow to list: the mount answers from what it knows after a
// short wait. That must still show every file and folder the mount knows
// there (an upload of its own, a folder it made), or a file acknowledged and
// uploaded vanishes, a name just made cannot be looked up, and a folder
// that holds files passes for empty to its removal.
class SlowListings : public MountFaults {
 protected:
  // The delayed answers still queued must not slow the restart and the
  // teardown.
  ~SlowListings() override {
    if (server) server->clear_faults();
  }
  // From here on the server takes `delay` to answer every listing.
  void slow(std::chrono::milliseconds delay) {
    for (int i = 0; i < 256; ++i) server->inject("GET", "/api/files/ls", Fault{.delay = delay});
  }
  std::string ls(const std::string& rel) { return run_program({"ls", at(rel).string()}).out; }
  // Past the time the kernel keeps what a lookup answered: the next use of
  // a name asks the mount again.
  static void outlast_the_kernels_entries() {
    std::this_thread::sleep_for(std::chrono::duration<double>(korvel_linux::wire::attr_ttl) + 500ms);
  }
};

TEST_F(SlowListings, AFileUploadedMeanwhileStaysInItsFolderAndKeepsItFromRemoval) {
  mount();
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(ls("d"), "");
  slow(4s);
  ASSERT_EQ(save(at("d/f"), "uploaded"), 0);
  ASSERT_TRUE(served_as("d/f", "uploaded"));
  outlast_the_kernels_entries();

  EXPECT_EQ(ls("d"), "f\n");
  struct ::stat st {};
  EXPECT_EQ(::stat(at("d/f").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_NE(::rmdir(at("d").c_str()), 0) << "a folder holding a file removed";
  EXPECT_EQ(errno, ENOTEMPTY) << std::strerror(errno);
  EXPECT_EQ(::rename(at("d/f").c_str(), at("d/g").c_str()), 0) << std::strerror(errno);

  server->clear_faults();
  expect_settled({{"d/", ""}, {"d/g", "uploaded"}}, {{"d/", ""}, {"d/g", "uploaded"}}, "settled");
}

// Until a listing fetched after the folder was made lands, the one stored
// before is all the mount has of the parent; the change stream, telling of
// the new folder, has the kernel look it up there again.
TEST_F(SlowListings, AFolderMadeMeanwhileIsThereAtOnce) {
  mount(true);
  ASSERT_EQ(ls(""), "");
  slow(1500ms);
  ASSERT_EQ(::mkdir(at("x").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(ls(""), "x\n");
  EXPECT_EQ(save(at("x/f"), "hi\n"), 0) << "made in it";
  EXPECT_EQ(ls("x"), "f\n");

  server->clear_faults();
  expect_settled({{"x/", ""}, {"x/f", "hi\n"}}, {{"x/", ""}, {"x/f", "hi\n"}}, "settled");
}

// An empty folder is in no ledger: while the server does not list, only what
// the mount kept of its parent shows it. A rename of the parent, or of any
// folder above, must carry that along, whether the folder was made since the
// parent's last listing (`sub`, `x/y`) or shown by it (`x`); else the folder
// vanishes from its renamed parent and whatever is written into it fails.
TEST_F(SlowListings, FoldersMadeBeforeTheirParentIsRenamedAreListedThereWhileListingsFail) {
  mount();
  for (const char* made : {"top", "top/a", "top/a/x"}) ASSERT_EQ(::mkdir(at(made).c_str(), 0755), 0) << made;
  ASSERT_EQ(ls("top/a"), "x\n");
  for (int i = 0; i < 1000; ++i) server->inject("GET", "/api/files/ls", Fault{.status = 503});
  for (const char* made : {"top/a/sub", "top/a/x/y"})
    ASSERT_EQ(::mkdir(at(made).c_str(), 0755), 0) << made << ": " << std::strerror(errno);
  ASSERT_EQ(::rename(at("top/a").c_str(), at("top/b").c_str()), 0) << std::strerror(errno);
  outlast_the_kernels_entries();

  EXPECT_EQ(ls("top/b"), "sub\nx\n");
  EXPECT_EQ(ls("top/b/x"), "y\n");
  struct ::stat st {};
  EXPECT_EQ(::stat(at("top/b/x/y").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(save(at("top/b/sub/f"), "in sub"), 0);
  EXPECT_EQ(ls("top/b/sub"), "f\n");
  EXPECT_NE(::stat(at("top/a").c_str(), &st), 0) << "the old name still shows";

  server->clear_faults();
  const Tree after{{"top/", ""}, {"top/b/", ""}, {"top/b/sub/", ""}, {"top/b/sub/f", "in sub"},
                   {"top/b/x/", ""}, {"top/b/x/y/", ""}};
  expect_settled(after, after, "settled");
}

// A file written through one handle every half second, as a download or a
// long copy does: none of it goes up while the writes go on, and then it
// goes up once, whole, when the writer closes it or leaves it idle past the
// hold. The mount's clock moves by hand, half a second a write.
class WrittenWhileOpen : public MountFaults {
 protected:
  std::size_t uploads_of(const std::string& rel) const {
    const std::string file = korvel_core::path::RelPath(rel).as_file();
    std::size_t n = 0;
    for (const auto& r : server->requests())
      if (r.method == "POST" && r.path == "/api/files/cat" && r.param("path") == file) ++n;
    return n;
  }
};

TEST_F(WrittenWhileOpen, GoesUpOnceAfterTheWritesEnd) {
  auto clock = std::make_shared<korvel_core::async::clock::ManualClock>();
  mount(false, clock);
  const auto& engine = adapter->engine();
  struct Ending {
    const char* name;
    bool close;  // else left open until the hold has passed
  };
  for (const Ending& ending : {Ending{"closed.bin", true}, Ending{"left-open.bin", false}}) {
    SCOPED_TRACE(ending.name);
    Descriptor d{::open(at(ending.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    ASSERT_GE(d.fd, 0) << std::strerror(errno);
    std::string content;
    for (int i = 0; i < 24; ++i) {
      const std::string block(64 * 1024, static_cast<char>('a' + i));
      ASSERT_EQ(::write(d.fd, block.data(), block.size()), static_cast<ssize_t>(block.size()))
          << std::strerror(errno);
      content += block;
      clock->advance(500ms);
      engine->scheduler().kick();
      // Time for a save let go too early to reach the server.
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(uploads_of(ending.name), 0u) << "sent while it was being written";
    if (ending.close) {
      ASSERT_EQ(d.release(), 0) << std::strerror(errno);
    } else {
      clock->advance(5s);
      engine->scheduler().kick();
    }
    ASSERT_TRUE(served_as(ending.name, content));
    if (!ending.close) {
      ASSERT_EQ(d.release(), 0) << std::strerror(errno);
    }
    settle();
    EXPECT_EQ(uploads_of(ending.name), 1u);
  }
}

// The server errs for a while, in every way it can: statuses, answers cut
// in the middle of their body, connections dropped. Files whose content is
// here are worked on all the same.
class ServerInTrouble : public MountFaults {
 protected:
  static std::vector<Fault> trouble() {
    return {Fault{.status = 500}, Fault{.status = 503}, Fault{.truncate_after = 10}, Fault{.hang_up = true}};
  }

  // "x" on the server holds "old"; "first of ours" is saved here and its
  // upload held at the server by `pause` while ", and more" is appended, so
  // the upload carries a file written over while it went up.
  void hold_an_upload_written_over(Pause& pause, std::shared_ptr<korvel_core::async::clock::ManualClock>& clock) {
    clock = mount_over_an_old("x", "old");
    ASSERT_EQ(read_file(at("x")), "old");
    server->inject("POST", "/api/files/cat", Fault{.hold = pause.hook()});
    ASSERT_EQ(save(at("x"), "first of ours"), 0);
    clock->advance(1s);
    adapter->engine()->scheduler().kick();
    ASSERT_TRUE(pause.wait_reached());
    ASSERT_EQ(save(at("x"), ", and more", O_WRONLY | O_APPEND), 0);
  }
};

// One writer's work on its own file: each step changes the file through the
// mount as an editor or a tool would, and every look at the file must find
// the newest bytes. Returns the first step that did not, or "".
std::string work_on(const fs::path& file, std::string& content, unsigned seed, int steps) {
  unsigned state = seed;
  auto next = [&](unsigned below) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % below;
  };
  auto fill = [&](std::size_t n, char from) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(from + (i + state) % 23);
    return out;
  };
  auto fail = [&](int step, const char* what) {
    return fmt::format("step {}: {}: {} ({} bytes expected)", step, what, std::strerror(errno), content.size());
  };
  for (int step = 0; step < steps; ++step) {
    switch (next(5)) {
      case 0: {  // saved whole
        content = fill(1 + next(20'000), 'a');
        if (save(file, content) != 0) return fail(step, "save");
        break;
      }
      case 1: {  // patched in place
        const std::size_t at = next(static_cast<unsigned>(content.size() + 1));
        const std::string patch = fill(1 + next(3000), 'A');
        Descriptor d{::open(file.c_str(), O_RDWR)};
        if (d.fd < 0) return fail(step, "open to patch");
        if (::pwrite(d.fd, patch.data(), patch.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(patch.size()))
          return fail(step, "pwrite");
        if (d.release() != 0) return fail(step, "close after pwrite");
        if (content.size() < at + patch.size()) content.resize(at + patch.size());
        content.replace(at, patch.size(), patch);
        break;
      }
      case 2: {  // cut or grown by name
        const std::size_t length = next(static_cast<unsigned>(content.size() + 2000));
        if (::truncate(file.c_str(), static_cast<off_t>(length)) != 0) return fail(step, "truncate");
        content.resize(length, '\0');
        break;
      }
      case 3: {  // cut or grown through a descriptor, then appended to
        const std::size_t length = next(static_cast<unsigned>(content.size() + 2000));
        const std::string tail = fill(1 + next(500), '0');
        Descriptor d{::open(file.c_str(), O_RDWR)};
        if (d.fd < 0) return fail(step, "open to cut");
        if (::ftruncate(d.fd, static_cast<off_t>(length)) != 0) return fail(step, "ftruncate");
        if (::pwrite(d.fd, tail.data(), tail.size(), static_cast<off_t>(length)) != static_cast<ssize_t>(tail.size()))
          return fail(step, "write after ftruncate");
        if (d.release() != 0) return fail(step, "close after ftruncate");
        content.resize(length, '\0');
        content += tail;
        break;
      }
      default: {  // mapped and read
        Descriptor d{::open(file.c_str(), O_RDONLY)};
        if (d.fd < 0) return fail(step, "open to map");
        struct ::stat st {};
        if (::fstat(d.fd, &st) != 0) return fail(step, "fstat");
        if (static_cast<std::size_t>(st.st_size) != content.size())
          return fmt::format("step {}: fstat gives {} bytes, {} expected", step, st.st_size, content.size());
        if (!content.empty()) {
          void* map = ::mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, d.fd, 0);
          if (map == MAP_FAILED) return fail(step, "mmap");
          const bool same = std::memcmp(map, content.data(), content.size()) == 0;
          ::munmap(map, content.size());
          if (!same) return fmt::format("step {}: the mapping holds other bytes", step);
        }
        break;
      }
    }
    const std::string now = read_file(file);
    if (now != content) return fmt::format("step {}: read {}, expected {}", step, digest(now), digest(content));
    // Pauses past the sync's quiet period let uploads start between steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(next(400)));
  }
  return "";
}

// An upload goes through while the file is written again; the server then
// cannot say what it holds, and the next saves are turned away more often
// than the ledger keeps records of what was sent. The version that upload
// stored is still known for ours: no conflicted copy.
TEST_F(ServerInTrouble, AnUploadWrittenOverWhileItWentUpStaysOurs) {
  Pause pause;
  std::shared_ptr<korvel_core::async::clock::ManualClock> clock;
  ASSERT_NO_FATAL_FAILURE(hold_an_upload_written_over(pause, clock));
  const auto& engine = adapter->engine();
  server->outage({Fault{.status = 503}});
  pause.open();
  ASSERT_TRUE(served_as("x", "first of ours"));
  ASSERT_TRUE(eventually([&] { return engine->state()->journal.running.empty(); }));
  auto saves = [&] {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.method == "POST" && r.path == "/api/files/cat";
    return n;
  };
  // Each refused save carries other content: the records of what was sent
  // keep only the newest few contents.
  for (int refused = 0; refused < 6; ++refused) {
    ASSERT_EQ(save(at("x"), "+", O_WRONLY | O_APPEND), 0);
    const std::size_t before = saves();
    clock->advance(10min);
    engine->scheduler().kick();
    ASSERT_TRUE(eventually([&] { return saves() > before && engine->state()->journal.running.empty(); }))
        << "save " << refused << " never went out";
  }
  server->outage({});
  clock->advance(10min);
  expect_settled({{"x", "first of ours, and more++++++"}}, {{"x", "first of ours, and more++++++"}},
                 "the server well again");
}

// An upload goes through while the file is written again, and another
// client's version lands before the mount asks what the server holds (its
// report not heard yet). That version was never read here: the save of the
// later write meets it as a conflict instead of replacing it unseen.
TEST_F(ServerInTrouble, AVersionLandingAfterAnUploadWrittenOverIsNotTakenForOurs) {
  Pause pause;
  std::shared_ptr<korvel_core::async::clock::ManualClock> clock;
  ASSERT_NO_FATAL_FAILURE(hold_an_upload_written_over(pause, clock));
  const auto& engine = adapter->engine();
  // Their version, a second later than ours, lands once ours is stored:
  // before the mount asks the server anything more about the file.
  std::once_flag theirs;
  auto land = [&] {
    std::call_once(theirs, [&] {
      const auto ours = fs::last_write_time(served("x"));
      write_file(served("x"), "theirs");
      fs::last_write_time(served("x"), ours + 2s);
    });
  };
  server->inject("HEAD", "/api/files/cat", Fault{.hold = land});
  pause.open();
  ASSERT_TRUE(eventually([&] { return engine->state()->journal.running.empty(); }));
  land();
  clock->advance(1s);
  const Tree both{{"x", "theirs"}, {conflicted("x"), "first of ours, and more"}};
  expect_settled(both, both, "after the second save");
}

// Files another client changed, as the mount's listing has seen, are
// worked on while the server errs: their newer versions cannot be fetched,
// so the copies here are what the files hold. The edits meet the newer
// versions as conflicts once the server is back.
TEST_F(ServerInTrouble, CopiesStandInForVersionsThatCannotBeFetched) {
  struct Work {
    const char* name;
    std::function<int(const fs::path&)> act;  // 0, or the errno of what failed
    std::string after;                        // the mount's file, and the conflicted copy's
  };
  const std::string here = "as read here";
  const std::vector<Work> work = {
      {"patched",
       [](const fs::path& p) {
         Descriptor d{::open(p.c_str(), O_RDWR)};
         if (d.fd < 0 || ::pwrite(d.fd, "AS", 2, 0) != 2 || d.release() != 0) return errno;
         return 0;
       },
       "AS read here"},
      {"cut", [](const fs::path& p) { return ::truncate(p.c_str(), 7) == 0 ? 0 : errno; }, "as read"},
      {"mapped",
       [&](const fs::path& p) {
         Descriptor d{::open(p.c_str(), O_RDONLY)};
         if (d.fd < 0) return errno;
         void* map = ::mmap(nullptr, here.size(), PROT_READ, MAP_SHARED, d.fd, 0);
         if (map == MAP_FAILED) return errno;
         const bool same = std::memcmp(map, here.data(), here.size()) == 0;
         ::munmap(map, here.size());
         return same ? 0 : EBADMSG;
       },
       ""},
  };
  for (const auto& w : work) {
    put(w.name, here);
    fs::last_write_time(served(w.name), fs::file_time_type::clock::now() - 1h);
  }
  // The listings stay as last fetched until the clock moves.
  auto clock = std::make_shared<korvel_core::async::clock::ManualClock>();
  mount(false, clock);
  for (const auto& w : work) ASSERT_EQ(read_file(at(w.name)), here);
  for (const auto& w : work) write_file(served(w.name), "theirs, newer");
  clock->advance(1min);
  ASSERT_EQ(run_program({"ls", mnt.string()}).status, 0);
  server->outage(trouble());
  Tree server_tree, mount_tree;
  for (const auto& w : work) {
    SCOPED_TRACE(w.name);
    const int err = w.act(at(w.name));
    EXPECT_EQ(err, 0) << std::strerror(err);
    EXPECT_EQ(read_file(at(w.name)), w.after.empty() ? here : w.after);
    server_tree[w.name] = "theirs, newer";
    if (!w.after.empty()) server_tree[conflicted(w.name)] = w.after;
  }
  server->outage({});
  clock->advance(1min);
  expect_settled(server_tree, server_tree, "the server well again");
}

TEST_F(ServerInTrouble, LocalFilesStayReadableAndWritable) {
  constexpr int writers = 3;
  for (int i = 0; i < writers; ++i) put("w" + std::to_string(i), "from the server " + std::to_string(i));
  mount();
  std::vector<std::string> contents(writers);
  for (int i = 0; i < writers; ++i) {
    contents[i] = read_file(at("w" + std::to_string(i)));
    ASSERT_EQ(contents[i], "from the server " + std::to_string(i));
  }
  server->outage(trouble());
  std::vector<std::string> failures(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] { failures[i] = work_on(at("w" + std::to_string(i)), contents[i], 7u + i, 60); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < writers; ++i) EXPECT_EQ(failures[i], "") << "writer " << i;
  server->outage({});
  Tree expected;
  for (int i = 0; i < writers; ++i) expected["w" + std::to_string(i)] = digest(contents[i]);
  expect_settled(expected, expected, "the server well again");
}

// Removing files is how room is made: it works on a full disk, and what it
// journaled goes out once the server is reached.
TEST_F(FullDataFolder, FilesAreRemovedOnAFullDisk) {
  put("x", std::string(10'000, 'x'));
  put("y", "y");
  mount();
  ASSERT_EQ(read_file(at("x")), std::string(10'000, 'x'));
  ASSERT_TRUE(eventually([&] { return adapter->engine()->state()->ledger.behind() == nullptr; }));
  fill();
  if (HasFatalFailure()) return;
  EXPECT_EQ(::unlink(at("x").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::unlink(at("y").c_str()), 0) << std::strerror(errno);
  free_room();
  expect_settled({}, {}, "with room again");
  restart();
  expect_settled({}, {}, "after a restart");
}

// A folder's rename the journal cannot store (the room kept for it is used
// up) fails with ENOSPC before anything is sent: the folder stays where it
// was on the server, in the mount and in the journal.
TEST_F(FullDataFolder, AFolderRenameTheJournalCannotStoreFailsAndSendsNothing) {
  put("A/x", "x");
  put("spent", std::string(10'000, 's'));
  mount();
  ASSERT_EQ(read_file(at("A/x")), "x");
  ASSERT_EQ(read_file(at("spent")), std::string(10'000, 's'));
  ASSERT_TRUE(eventually([&] { return adapter->engine()->state()->ledger.behind() == nullptr; }));
  fill();
  if (HasFatalFailure()) return;
  // The removal takes the room kept for the journal.
  ASSERT_EQ(::unlink(at("spent").c_str()), 0) << std::strerror(errno);
  fill();
  if (HasFatalFailure()) return;
  const int renamed = ::rename(at("A").c_str(), at("B").c_str()) == 0 ? 0 : errno;
  EXPECT_EQ(renamed, ENOSPC) << std::strerror(renamed);
  for (const auto& r : server->requests()) EXPECT_NE(r.path, "/api/files/mv") << "a move was sent";
  EXPECT_TRUE(fs::exists(served("A/x")));
  EXPECT_FALSE(fs::exists(served("B")));
  EXPECT_EQ(read_file(at("A/x")), "x");
  free_room();
  // (The removal's row, which the full disk kept from leaving the journal,
  // goes at the start.)
  restart();
  const Tree left{{"A/", ""}, {"A/x", "x"}};
  expect_settled(left, left, "after a restart with room again");
}

// A save that goes through while the data folder is full: what the journal
// then writes of its outcome (the settled plan's removal, the file's
// observation) must reach the file by itself once the disk has room, not
// wait for the next start. With a rollback journal every change needs new
// room; with the default write-ahead log what an upload leaves behind fits
// in SQLite's page cache and only its commit needs room. The room comes
// from elsewhere, or as a user makes it, by removing files through the
// mount.
TEST_F(FullDataFolder, AnUploadThatLandsOnAFullDiskLeavesTheJournalOnceFilesAreRemoved) {
  struct Case {
    std::string name;
    bool wal;
    bool removed_through_the_mount;  // else room is made outside the data folder's files
  };
  const std::vector<Case> cases{
      {"rollback", false, false},
      {"wal", true, true},
  };
  const std::string big(256 * 1024, 'b');
  const std::string saved(256 * 1024, 's');
  auto removed = [](const Case& c) {
    std::vector<std::string> out;
    for (const char* name : {"big000.bin", "big001.bin", "big002.bin"}) out.push_back(c.name + "/" + name);
    return out;
  };
  Tree left;
  for (const auto& c : cases) {
    left[c.name + "/"] = "";
    for (const auto& rel : removed(c)) {
      put(rel, big);
      left[rel] = digest(big);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(data() / "korvel.toml", fmt::format("[sync]\nledger_wal = {}\n", c.wal));
    mount();
    for (const auto& rel : removed(c)) ASSERT_EQ(read_file(at(rel)), big) << rel;
    const std::string rel = c.name + "/big007.bin";
    save_refused_once(rel, saved);
    if (HasFatalFailure()) return;
    fill();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(served_as(rel, saved));
    settle();
    if (c.removed_through_the_mount) {
      for (const auto& gone : removed(c)) {
        EXPECT_EQ(::unlink(at(gone).c_str()), 0) << gone << ": " << std::strerror(errno);
        left.erase(gone);
      }
    } else {
      free_room();
    }
    EXPECT_TRUE(eventually([&] { return journal().empty(); }, 20s))
        << "left in the journal: " << ::testing::PrintToString(journal());
    // Reading every file back needs room for the copies the full disk made
    // the cache give up, which the removals above need not have made.
    free_room();
    left[rel] = digest(saved);
    expect_settled(left, left, "with room again");
    stop();
  }
}

// A write the full disk refuses part-way leaves the file as it was: its
// caller heard that it failed, so none of its bytes may go up. Each file is
// written here with room first, so that the refused write needs nothing of
// the journal, and is then given less room than the refused write takes.
// Writes start on a page, so that the kernel sends each in one request.
TEST_F(FullDataFolder, AWriteRefusedPartWaySendsNothing) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string original(3 * page, 'o');
  const std::string edited = "EDIT" + original.substr(4);
  const std::size_t room = 8 * page;
  struct Refused {
    std::string name;
    bool on_server;      // else made here, empty
    std::size_t offset;  // of the refused write
  };
  const std::vector<Refused> cases{
      {"appended", true, original.size()},
      {"written-across-its-end", true, original.size() - page},
      {"new", false, 0},
  };
  // More than the room of all cases together: the room one refused write
  // leaves must not let the next one through.
  const std::string refused(4 * room, 'R');

  for (const auto& c : cases)
    if (c.on_server) put(c.name, original);
  mount();
  for (const auto& c : cases) {
    if (c.on_server) {
      ASSERT_EQ(read_file(at(c.name)), original);
    }
    write_file(data() / ("room-" + c.name), std::string(room, 'r'));
  }
  // No upload lands until the end: every edit stays marked as written.
  server->outage({Fault{.status = 503}});
  std::deque<Descriptor> fds;
  for (const auto& c : cases) {
    auto& d = fds.emplace_back(::open(at(c.name).c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_GE(d.fd, 0) << c.name << ": " << std::strerror(errno);
    if (c.on_server) {
      ASSERT_EQ(::pwrite(d.fd, "EDIT", 4, 0), 4) << c.name << ": " << std::strerror(errno);
    }
  }
  ASSERT_TRUE(eventually([&] { return adapter->engine()->state()->ledger.behind() == nullptr; }));
  fill();
  if (HasFatalFailure()) return;

  Tree expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::remove(data() / ("room-" + c.name));
    // As a writer goes on after a short write, until the write fails: what
    // was acknowledged before the failure is the file's, and no more.
    std::size_t done = 0;
    ssize_t n = 0;
    errno = 0;
    while (done < refused.size() &&
           (n = ::pwrite(fds[i].fd, refused.data() + done, refused.size() - done,
                         static_cast<off_t>(c.offset + done))) > 0)
      done += static_cast<std::size_t>(n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    std::string now = c.on_server ? edited : "";
    if (done > 0) {
      now.resize(std::max(now.size(), c.offset + done), '\0');
      now.replace(c.offset, done, refused.substr(0, done));
    }
    EXPECT_EQ(digest(read_file(cached(c.name))), digest(now)) << "the cache copy, " << done << " bytes acknowledged";
    EXPECT_EQ(fds[i].release(), 0) << std::strerror(errno);
    expected[c.name] = digest(now);
  }

  free_room();
  server->outage({});
  expect_settled(expected, expected, "with room again");
}

// A lookup deep in a folder runs while the kernel renames an ancestor: it
// locks neither. A lookup that named the old path and answers after the
// rename must not bind the kernel's entry, which now lives under the new
// name, to a path the server no longer has.
class LookupDuringARename : public MountFixture {};

TEST_F(LookupDuringARename, TheEntryFollowsTheRenamedFolder) {
  put("d/e/f.txt", "content");
  mount();
  struct ::stat st {};
  ASSERT_EQ(::stat(at("d/e").c_str(), &st), 0) << std::strerror(errno);
  // The next listing, the lookup's of d/e, is held once its answer is made.
  Pause pause;
  server->inject("GET", "/api/files/ls", Fault{.pause_after = 1, .resume = pause.hook()});
  std::thread lookup([&] {
    struct ::stat file {};
    (void)::stat(at("d/e/f.txt").c_str(), &file);
  });
  ASSERT_TRUE(pause.wait_reached());
  ASSERT_EQ(::rename(at("d").c_str(), at("d2").c_str()), 0) << std::strerror(errno);
  pause.open();
  lookup.join();
  EXPECT_EQ(read_file(at("d2/e/f.txt")), "content");
  EXPECT_EQ(tree_of(mnt), (Tree{{"d2/", ""}, {"d2/e/", ""}, {"d2/e/f.txt", "content"}}));
}


// An edit inside folder d that the kernel let through while d was being
// renamed to e: it named its path before the rename and is held at the
// server (the request `held` names, which it makes before anything is
// journaled) until the rename is done, or until the rename has long had to
// wait for it. It must act on what is now under e, and never bring d back.
struct EditDuringARename {
  const char* name;
  const char* method;
  const char* endpoint;
  bool midway;  // held half-way through its answer, not before the server acts
  std::function<int(MountFaults&)> edit;  // 0, or an errno
  Tree after;
};

const std::vector<EditDuringARename>& edits_during_a_rename() {
  static const std::vector<EditDuringARename> cases = {
      {"a shortening by name that fetches first", "GET", "/api/files/cat", false,
       [](MountFaults& t) { return ::truncate(t.at("d/x").c_str(), 2) == 0 ? 0 : errno; },
       {{"e/", ""}, {"e/x", "ol"}}},
      {"a shortening by name whose fetch is under way", "GET", "/api/files/cat", true,
       [](MountFaults& t) { return ::truncate(t.at("d/x").c_str(), 2) == 0 ? 0 : errno; },
       {{"e/", ""}, {"e/x", "ol"}}},
      {"a new folder", "POST", "/api/files/mkdir", false,
       [](MountFaults& t) { return ::mkdir(t.at("d/sub").c_str(), 0755) == 0 ? 0 : errno; },
       {{"e/", ""}, {"e/sub/", ""}, {"e/x", "old"}}},
  };
  return cases;
}

class EditsDuringARename : public MountFaults {};

TEST_P(EditsDuringARename, ActOnTheRenamedFolder) {
  const auto& c = edits_during_a_rename()[GetParam()];
  put("d/x", "old");
  mount();
  struct ::stat st {};
  ASSERT_EQ(::stat(at("d/x").c_str(), &st), 0) << std::strerror(errno);
  Pause pause;
  if (c.midway)
    server->inject(c.method, c.endpoint, Fault{.pause_after = 1, .resume = pause.hook()});
  else
    server->inject(c.method, c.endpoint, Fault{.hold = pause.hook()});
  std::atomic<int> edited{-1};
  std::thread edit([&] { edited = c.edit(*this); });
  const bool reached = pause.wait_reached();
  // The rename starts only once the edit has named d/x and is held at the
  // server: started together, the rename may come first on a loaded
  // machine, and the edit then finds d gone and never asks the server.
  std::atomic<bool> renamed{false};
  std::atomic<int> rename_error{0};
  std::thread rename([&] {
    if (::rename(at("d").c_str(), at("e").c_str()) != 0) rename_error = errno;
    renamed = true;
  });
  // Either the rename goes through while the edit is held, or it waits for
  // the edit: then the edit goes on after a while.
  if (reached) (void)eventually([&] { return renamed.load(); }, 3s);
  pause.open();
  edit.join();
  rename.join();
  ASSERT_TRUE(reached) << "the edit never asked the server";
  ASSERT_EQ(rename_error.load(), 0) << std::strerror(rename_error.load());
  EXPECT_EQ(edited.load(), 0) << std::strerror(edited.load());
  expect_settled(c.after, c.after, "after the edit");
  restart();
  expect_settled(c.after, c.after, "after a restart");
}

INSTANTIATE_TEST_SUITE_P(Cases, EditsDuringARename, ::testing::Range<std::size_t>(0, edits_during_a_rename().size()),
                         [](const auto& info) { return case_name(edits_during_a_rename()[info.param].name); });

// Every request thread of the mount is busy but the one renaming folder d
// to e, and an emptying of d/x through a descriptor comes meanwhile: it
// named d/x when it came, and runs only once the rename is done. It must
// empty e/x, not journal the old path (whose upload would bring d back, and
// which a restart would turn into an empty file there).
TEST_F(EditsDuringARename, AnEditQueuedBehindTheRenameLandsUnderTheNewName) {
  const std::size_t others = korvel_linux::wire::MountFs::default_threads - 1;
  put("d/x", "old");
  Tree after{{"e/", ""}, {"e/x", ""}};
  for (std::size_t i = 0; i < others; ++i) {
    put(fmt::format("g{}/f", i), "f");
    after[fmt::format("g{}/", i)] = "";
    after[fmt::format("g{}/f", i)] = "f";
  }
  mount();
  ASSERT_EQ(read_file(at("d/x")), "old");
  Descriptor edit{::open(at("d/x").c_str(), O_RDWR)};
  ASSERT_GE(edit.fd, 0) << std::strerror(errno);
  // The listings of the other folders are held: each keeps a thread.
  Pause busy;
  for (std::size_t i = 0; i < others; ++i)
    server->inject("GET", "/api/files/ls", Fault{.hold = busy.hook()});
  std::vector<std::thread> listings;
  for (std::size_t i = 0; i < others; ++i)
    listings.emplace_back([this, i] { (void)run_program({"ls", at(fmt::format("g{}", i)).string()}); });
  Pause moving;
  server->inject("POST", "/api/files/mv", Fault{.hold = moving.hook()});
  std::atomic<int> rename_error{-1};
  std::thread rename;
  std::atomic<int> edited{-1};
  std::thread emptying;
  // Whatever fails below, the threads end before the mount goes.
  struct Joined {
    std::vector<std::thread*> threads;
    ~Joined() {
      for (auto* t : threads)
        if (t->joinable()) t->join();
    }
  } joined{{&rename, &emptying}};
  struct Opened {
    Pause& busy;
    Pause& moving;
    std::vector<std::thread>& listings;
    ~Opened() {
      busy.open();
      moving.open();
      for (auto& t : listings)
        if (t.joinable()) t.join();
    }
  } opened{busy, moving, listings};
  ASSERT_TRUE(busy.wait_reached(others));
  rename = std::thread([&] { rename_error = ::rename(at("d").c_str(), at("e").c_str()) == 0 ? 0 : errno; });
  ASSERT_TRUE(moving.wait_reached());
  const auto& pool = session->fs().pool();
  emptying = std::thread([&] { edited = ::ftruncate(edit.fd, 0) == 0 ? 0 : errno; });
  ASSERT_TRUE(eventually([&] { return pool->busy() > others + 1; })) << "the emptying never queued";
  moving.open();
  rename.join();
  ASSERT_EQ(rename_error.load(), 0) << std::strerror(rename_error.load());
  busy.open();
  emptying.join();
  EXPECT_EQ(edited.load(), 0) << std::strerror(edited.load());
  ASSERT_EQ(edit.release(), 0);
  expect_settled(after, after, "after the edit");
  restart();
  expect_settled(after, after, "after a restart");
}

// Runs a body once at the pause point of a folder rename (the server has
// moved the folder and the journal names the new path; the cache copy has
// not followed yet) while it lives. The body runs on a runtime thread.
using AtTheServersMove = RunOnceAt<&korvel_core::engine::fs::follow_hook::set>;

// "top/d" is on the server with "seed"; eight new files are written in it
// while the server turns every upload away, and the folder is renamed to
// "top/D1" once each has failed. The rename waits a second for their
// uploads, then moves the folder anyway.
class FolderRenamedWhileUploadsFail : public MountFaults {
 protected:
  static constexpr int files = 8;

  std::shared_ptr<korvel_core::async::clock::ManualClock> clock =
      std::make_shared<korvel_core::async::clock::ManualClock>();

  void SetUp() override {
    rename_flush_limit = 1s;
    mount(false, clock);
    ASSERT_EQ(::mkdir(at("top").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(at("top/d").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(save(at("top/d/seed"), "seed"), 0);
    settle();
    ASSERT_TRUE(fs::exists(served("top/d/seed")));
    for (int i = 0; i < 400; ++i) server->inject("POST", "/api/files/cat", Fault{.status = 503});
    for (int i = 0; i < files; ++i) ASSERT_EQ(save(at(fmt::format("top/d/f{}", i)), content(i)), 0);
    clock->advance(1s);
    adapter->engine()->scheduler().kick();
    ASSERT_TRUE(eventually([&] { return uploads() >= 1 + files && idle_between_retries(); }))
        << "the uploads were never tried";
  }

  static std::string content(int i) { return fmt::format("content of f{}", i); }

  std::size_t uploads() const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.method == "POST" && r.path == "/api/files/cat";
    return n;
  }
  // Nothing runs, and no plan is due before the clock moves on.
  bool idle_between_retries() {
    auto s = adapter->engine()->state();
    if (!s->journal.running.empty()) return false;
    const auto& due = s->journal.plans.by_due();
    return due.empty() || due.begin()->first > s->now();
  }

  // The server answers uploads again, and every retry falls due at once;
  // returns when each has been tried.
  void lift_and_retry() {
    server->clear_faults();
    const auto& engine = adapter->engine();
    engine->state()->rush();
    engine->scheduler().kick();
    EXPECT_TRUE(eventually([&] { return idle_between_retries(); })) << "the retries never ran";
  }

  Tree in(const std::string& folder) const {
    Tree tree{{"top/", ""}, {"top/" + folder + "/", ""}, {"top/" + folder + "/seed", "seed"}};
    for (int i = 0; i < files; ++i) tree[fmt::format("top/{}/f{}", folder, i)] = content(i);
    return tree;
  }

  void rename_folder(const char* from, const char* to) {
    ASSERT_EQ(::rename(at(from).c_str(), at(to).c_str()), 0) << std::strerror(errno);
  }
};

// The uploads are retried right after the server has moved the folder (case
// 0), or only after the rename (case 1): either way each file lands once
// under the new name, the journal keeps no row of it, and neither a second
// rename nor a restart brings the old name back or sends anything again.
TEST_P(FolderRenamedWhileUploadsFail, EveryFileLandsUnderTheFoldersNameAndLeavesNoRow) {
  const bool at_the_move = GetParam() == 0;
  {
    std::optional<AtTheServersMove> pause;
    if (at_the_move) pause.emplace([&](const korvel_core::path::RelPath&) { lift_and_retry(); });
    rename_folder("top/d", "top/D1");
  }
  if (!at_the_move) lift_and_retry();
  expect_settled(in("D1"), in("D1"), "after the rename");
  const std::size_t sent = uploads();
  rename_folder("top/D1", "top/D2");
  expect_settled(in("D2"), in("D2"), "after a second rename");
  restart();
  expect_settled(in("D2"), in("D2"), "after a restart");
  EXPECT_EQ(uploads(), sent) << "nothing is sent twice";
}

INSTANTIATE_TEST_SUITE_P(Retries, FolderRenamedWhileUploadsFail, ::testing::Range<std::size_t>(0, 2),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(info.param == 0 ? "AtTheServersMove" : "AfterTheRename");
                         });

// A stop of the mount at a chosen moment of a folder's rename: a copy of
// the data folder is taken then (the journal as committed, the cache and
// the attributes as they are), and the mount starts again over that copy
// with the server well, as after a kill -9.
class FolderRenameCut : public FolderRenamedWhileUploadsFail {
 protected:
  fs::path data() const { return dir / "data"; }
  fs::path cut() const { return dir / "data as cut"; }

  void cut_copy() {
    fs::create_directories(cut());
    for (const auto& entry : fs::directory_iterator(data()))
      if (!entry.path().filename().string().starts_with("korvel.db"))
        fs::copy(entry.path(), cut() / entry.path().filename(), fs::copy_options::recursive);
    sql_exec(db(), fmt::format("VACUUM INTO '{}'", (cut() / "korvel.db").string()));
  }

  void start_from_the_cut() {
    ASSERT_TRUE(fs::exists(cut() / "korvel.db")) << "the rename never reached the moment";
    stop();
    fs::remove_all(data());
    fs::rename(cut(), data());
    server->clear_faults();
    mount();
    // The server is well: the start learns at once where the folder is,
    // and shows it under the new name until then.
    ASSERT_TRUE(eventually([&] {
      return sql_rows(db(), "SELECT seq FROM journal WHERE op IN ('f', 'F')").empty() &&
             adapter->engine()->frozen_paths().empty();
    })) << "the start never learnt where the folder is";
  }

  // Unsent changes under the folder besides the new files: "seed"
  // rewritten, and "gone", which the server has, removed while the server
  // turns removals away too.
  void edit_before_the_rename() {
    put("top/d/gone", "gone");
    // The folder's listing is taken again once it has aged.
    clock->advance(1min);
    ASSERT_EQ(read_file(at("top/d/gone")), "gone");
    for (int i = 0; i < 400; ++i) server->inject("POST", "/api/files/rm", Fault{.status = 503});
    ASSERT_EQ(save(at("top/d/seed"), "seed v2"), 0);
    ASSERT_EQ(::unlink(at("top/d/gone").c_str()), 0) << std::strerror(errno);
  }

  Tree edited_in(const std::string& folder) const {
    Tree tree = in(folder);
    tree["top/" + folder + "/seed"] = "seed v2";
    return tree;
  }

  // The stop comes the moment the server has moved the folder, before it
  // answers (which it then never does); or as it is asked, and it then
  // refuses. Returns what the rename answered.
  int rename_cut(bool server_moves) {
    if (server_moves)
      server->inject("POST", "/api/files/mv", Fault{.hang_up_after_store = true, .after_move = [this] { cut_copy(); }});
    else
      server->inject("POST", "/api/files/mv", Fault{.status = 503, .hold = [this] { cut_copy(); }});
    return ::rename(at("top/d").c_str(), at("top/D1").c_str()) == 0 ? 0 : errno;
  }
};

// A stop between the folder's move in the journal and the move of its cache
// copy: the next start finds the journal naming "top/D1" and the content
// still under "top/d" in the cache, and must put the content where the
// journal says before anything replays or prunes it.
TEST_F(FolderRenameCut, AStopBeforeTheCacheCopyFollowedLosesNothing) {
  {
    AtTheServersMove pause([&](const korvel_core::path::RelPath&) { cut_copy(); });
    rename_folder("top/d", "top/D1");
  }
  ASSERT_TRUE(fs::exists(cut() / "korvel.db"));
  EXPECT_TRUE(fs::exists(cut() / "cache" / "top" / "d" / "f0")) << "the copy had not followed yet";
  start_from_the_cut();
  if (HasFatalFailure()) return;
  expect_settled(in("D1"), in("D1"), "after the start");
}

// The server made the move and the mount stopped before it heard so: the
// journal already names the new folder, so nothing pending goes up under
// the old name, the rewritten file keeps its new content and the removed
// one stays removed. The rename itself, whose answer was lost, is found
// done on the server and succeeds.
TEST_F(FolderRenameCut, AStopTheMomentTheServerMovedTheFolderLosesNothing) {
  edit_before_the_rename();
  if (HasFatalFailure()) return;
  EXPECT_EQ(rename_cut(true), 0) << "the server made the move";
  start_from_the_cut();
  if (HasFatalFailure()) return;
  expect_settled(edited_in("D1"), edited_in("D1"), "after the start");
  restart();
  expect_settled(edited_in("D1"), edited_in("D1"), "after a restart");
}

// The mount stopped with the move stored but before the server made it: the
// start finds the folder under its old name on the server and takes the
// move back, so everything goes up there.
TEST_F(FolderRenameCut, AStopBeforeTheServerMadeTheMoveTakesItBack) {
  edit_before_the_rename();
  if (HasFatalFailure()) return;
  EXPECT_EQ(rename_cut(false), EIO) << "the server refused the move";
  start_from_the_cut();
  if (HasFatalFailure()) return;
  expect_settled(edited_in("d"), edited_in("d"), "after the start");
  restart();
  expect_settled(edited_in("d"), edited_in("d"), "after a restart");
}

// The user's extended attributes of the folder and of a file in it follow
// the same stops: they stand where the folder ends up.
class FolderRenameKeepsAttributes : public FolderRenameCut {
 protected:
  void SetUp() override {
    FolderRenameCut::SetUp();
    if (HasFatalFailure()) return;
    for (const char* p : {"top/d", "top/d/seed"})
      ASSERT_EQ(::setxattr(at(p).c_str(), "user.note", p, std::strlen(p), 0), 0) << p << ": " << std::strerror(errno);
  }

  // The attribute set on `was` (its value) read at `now`.
  static std::string note(const fs::path& now) {
    char value[64];
    const ssize_t n = ::getxattr(now.c_str(), "user.note", value, sizeof value);
    return n < 0 ? std::string(std::strerror(errno)) : std::string(value, static_cast<std::size_t>(n));
  }

  void expect_notes(const std::string& folder, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(note(at("top/" + folder)), "top/d");
    EXPECT_EQ(note(at("top/" + folder + "/seed")), "top/d/seed");
  }
};

TEST_F(FolderRenameKeepsAttributes, AStopTheMomentTheServerMovedTheFolder) {
  EXPECT_EQ(rename_cut(true), 0);
  start_from_the_cut();
  if (HasFatalFailure()) return;
  expect_notes("D1", "after the start");
  settle();
  restart();
  expect_notes("D1", "after a restart");
}

TEST_F(FolderRenameKeepsAttributes, AStopBeforeTheServerMadeTheMove) {
  EXPECT_EQ(rename_cut(false), EIO);
  expect_notes("d", "the move refused");
  start_from_the_cut();
  if (HasFatalFailure()) return;
  expect_notes("d", "after the start");
  settle();
  restart();
  expect_notes("d", "after a restart");
}

// A client that stops waiting for an answer after 3 s, for the cases whose
// server answers long after that; null when it cannot be made.
std::shared_ptr<const korvel_core::remote::Remote> impatient_client(const std::string& url) {
  korvel_core::remote::http::Limits limits;
  limits.read = 3s;
  auto client = korvel_core::remote::quorvanta::Quorvanta::make(url, "test-token", false, limits);
  if (!client) return nullptr;
  return std::make_shared<const korvel_core::remote::Remote>(korvel_core::remote::Remote(std::move(*client)));
}

// The server moves the folder but answers only after the client stopped
// waiting: the rename asks the server where the folder is, and succeeds
// instead of failing with the folder split between its names.
class FolderRenameAnsweredLate : public FolderRenamedWhileUploadsFail {
 protected:
  void SetUp() override {
    remote = impatient_client(server->url());
    ASSERT_TRUE(remote);
    FolderRenamedWhileUploadsFail::SetUp();
  }
};

TEST_F(FolderRenameAnsweredLate, TheRenameSucceedsOnceTheServerSaysWhereTheFolderIs) {
  Pause late;
  server->inject("POST", "/api/files/mv", Fault{.after_move = late.hook()});
  const int renamed = ::rename(at("top/d").c_str(), at("top/D1").c_str()) == 0 ? 0 : errno;
  late.open();
  EXPECT_EQ(renamed, 0) << std::strerror(renamed);
  server->clear_faults();
  expect_settled(in("D1"), in("D1"), "after the rename");
  restart();
  expect_settled(in("D1"), in("D1"), "after a restart");
}


// "top/A" holds o0, o1, o2 and x/y/deep, all on the server and listed here
// but never read. Then the server turns every upload away while f0, f1 and
// x/y/g are written and o1 is rewritten, and the folder is renamed to
// "top/B2" with all of that unsent (the rename waits a second for it, then
// moves anyway). What the server answers to the move, or fails to, is up
// to each case; whatever the user does meanwhile, every write must end on
// the server and in the mount under the one name where the folder ends up.
class FolderMoveUnsettled : public MountFaults {
 protected:
  std::shared_ptr<korvel_core::async::clock::ManualClock> clock =
      std::make_shared<korvel_core::async::clock::ManualClock>();

  void SetUp() override {
    rename_flush_limit = 1s;
    for (const char* f : {"o0", "o1", "o2", "x/y/deep"}) put(std::string("top/A/") + f, f);
    mount(false, clock);
    ASSERT_EQ(names(at("top")), (std::set<std::string>{"A/", "A/o0", "A/o1", "A/o2", "A/x/", "A/x/y/", "A/x/y/deep"}));
    for (int i = 0; i < 400; ++i) server->inject("POST", "/api/files/cat", Fault{.status = 503});
    for (const char* f : {"f0", "f1", "x/y/g"}) ASSERT_EQ(save(at(std::string("top/A/") + f), f), 0);
    ASSERT_EQ(save(at("top/A/o1"), "o1 v2"), 0);
    clock->advance(1s);
    adapter->engine()->scheduler().kick();
    ASSERT_TRUE(eventually([&] { return uploads() >= 4 && idle(); })) << "the uploads were never tried";
  }

  // Every path below `dir`, folders ending in "/", without reading a file.
  static std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
      out.insert(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
    return out;
  }

  std::size_t uploads() const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.method == "POST" && r.path == "/api/files/cat";
    return n;
  }
  bool idle() {
    auto s = adapter->engine()->state();
    if (!s->journal.running.empty()) return false;
    const auto& due = s->journal.plans.by_due();
    return due.empty() || due.begin()->first > s->now();
  }

  // The journal holds a folder move's row.
  bool unsettled() { return !sql_rows(db(), "SELECT seq FROM journal WHERE op IN ('f', 'F')").empty(); }

  // The folder as it must end, under `name`, with `more` on top.
  static Tree folder(const std::string& name, const Tree& more = {}) {
    const std::string at = "top/" + name + "/";
    Tree tree{{"top/", ""},         {at, ""},           {at + "o0", "o0"},      {at + "o1", "o1 v2"},
              {at + "o2", "o2"},    {at + "f0", "f0"},  {at + "f1", "f1"},      {at + "x/", ""},
              {at + "x/y/", ""},    {at + "x/y/deep", "x/y/deep"},              {at + "x/y/g", "x/y/g"}};
    for (const auto& [p, c] : more) {
      if (c == "-")
        tree.erase(at + p);
      else
        tree[at + p] = c;
    }
    return tree;
  }

  int rename_folder(const char* from, const char* to) {
    return ::rename(at(from).c_str(), at(to).c_str()) == 0 ? 0 : errno;
  }

  // The server goes away the moment it has made the move, before it
  // answers: from then on it closes every connection without a word, as a
  // crashed server does, until `back`.
  void crash_after_the_move() {
    server->inject("POST", "/api/files/mv", Fault{.hang_up_after_store = true, .after_move = [this] {
                                                     server->clear_faults();
                                                     server->outage({Fault{.hang_up = true}});
                                                   }});
  }
  // The server goes away as the move is asked, before it makes it.
  void crash_before_the_move() {
    server->inject("POST", "/api/files/mv", Fault{.hang_up = true, .hold = [this] {
                                                     server->clear_faults();
                                                     server->outage({Fault{.hang_up = true}});
                                                   }});
  }
  // The server answers again; once the move is settled, every failed
  // upload's retry falls due at once.
  void back() {
    server->clear_faults();
    server->outage({});
    const auto& engine = adapter->engine();
    EXPECT_TRUE(eventually([&] { return !unsettled() && engine->frozen_paths().empty(); }, 60s))
        << "the move was never settled";
    clock->advance(1min);
    engine->state()->rush();
    engine->scheduler().kick();
  }

  // While the move is unsettled: the mount shows the folder under `shown`
  // alone, the files written here with their newest content, and takes
  // new writes there.
  void expect_one_folder(const std::string& shown) {
    SCOPED_TRACE("while the move is unsettled");
    EXPECT_TRUE(unsettled());
    const std::string at_ = shown + "/";
    EXPECT_EQ(names(at("top")),
              (std::set<std::string>{at_, at_ + "f0", at_ + "f1", at_ + "o0", at_ + "o1", at_ + "o2", at_ + "x/",
                                     at_ + "x/y/", at_ + "x/y/deep", at_ + "x/y/g"}));
    for (const char* f : {"f0", "f1", "x/y/g"}) EXPECT_EQ(read_file(at("top/" + at_ + f)), f);
    EXPECT_EQ(read_file(at("top/" + at_ + "o1")), "o1 v2");
  }
};

// The server makes the move and crashes before it answers: the rename
// stands (the mount cannot tell yet), and once the server is back the move
// is found made, every unsent write goes up under the new name and the
// journal empties, also across a restart.
TEST_F(FolderMoveUnsettled, AServerCrashAfterTheMoveLosesNoWrite) {
  crash_after_the_move();
  EXPECT_EQ(rename_folder("top/A", "top/B2"), 0) << "the move is stored and shown";
  expect_one_folder("B2");
  EXPECT_EQ(save(at("top/B2/n"), "n"), 0);
  EXPECT_EQ(save(at("top/B2/o2"), "o2 v2"), 0);
  // Neither name may move again while the server has not said.
  EXPECT_EQ(rename_folder("top/B2", "top/C"), EBUSY);
  EXPECT_EQ(::mkdir(at("top/A").c_str(), 0755) == 0 ? 0 : errno, EBUSY);
  back();
  const Tree after = folder("B2", {{"n", "n"}, {"o2", "o2 v2"}});
  expect_settled(after, after, "once the server is back");
  restart();
  expect_settled(after, after, "after a restart");
}

// The server never made the move: it went away as it was asked. Once it is
// back, the move is taken back with everything written meanwhile (a new
// file, a rewrite, a removal): the mount shows the folder under its old
// name again, and no rewrite is undone by the server's older version.
TEST_F(FolderMoveUnsettled, AMoveTheServerNeverMadeIsTakenBackWithTheWritesMadeMeanwhile) {
  crash_before_the_move();
  EXPECT_EQ(rename_folder("top/A", "top/B2"), 0) << "the move is stored and shown";
  expect_one_folder("B2");
  EXPECT_EQ(save(at("top/B2/n"), "n"), 0);
  EXPECT_EQ(save(at("top/B2/o2"), "o2 v2"), 0);
  EXPECT_EQ(::unlink(at("top/B2/f1").c_str()), 0) << std::strerror(errno);
  back();
  const Tree after = folder("A", {{"n", "n"}, {"o2", "o2 v2"}, {"f1", "-"}});
  expect_settled(after, after, "once the server is back");
  EXPECT_FALSE(fs::exists(at("top/B2")));
  restart();
  expect_settled(after, after, "after a restart");
}

// Another client makes "top/A" again while the move is unsettled, and the
// mount restarts in between (or not): the folder at the old name is not
// ours, as our files are at the new one, so the move is done and nothing
// splits between the names.
TEST_P(FolderMoveUnsettled, AFolderMadeAtTheOldNameMeanwhileIsNotTakenForOurs) {
  const bool restarting = GetParam() == 1;
  crash_after_the_move();
  EXPECT_EQ(rename_folder("top/A", "top/B2"), 0);
  EXPECT_EQ(save(at("top/B2/n"), "n"), 0);
  fs::create_directories(served("top/A"));
  if (restarting) restart(true);
  back();
  Tree after = folder("B2", {{"n", "n"}});
  after["top/A/"] = "";
  expect_settled(after, after, "once the server is back");
  restart();
  expect_settled(after, after, "after a restart");
}

INSTANTIATE_TEST_SUITE_P(Restarts, FolderMoveUnsettled, ::testing::Range<std::size_t>(0, 2),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(info.param == 0 ? "WithoutARestart" : "WithARestart");
                         });

// The folder is removed with everything in it (rm -r) while the move is
// unsettled, with a restart before the server is back: whether the server
// made the move or not, the removal reaches the folder where it is, and
// nothing of it is left on either side.
class FolderRemovedWhileItsMoveIsUnsettled : public FolderMoveUnsettled {};

TEST_P(FolderRemovedWhileItsMoveIsUnsettled, IsGoneWhereverTheServerHasIt) {
  const bool made = GetParam() == 0;
  if (made)
    crash_after_the_move();
  else
    crash_before_the_move();
  EXPECT_EQ(rename_folder("top/A", "top/B2"), 0);
  const Ran removed = run_program({"rm", "-r", at("top/B2").string()});
  EXPECT_EQ(removed.status, 0) << removed.out;
  restart(true);
  back();
  const Tree after{{"top/", ""}};
  expect_settled(after, after, "once the server is back");
  restart();
  expect_settled(after, after, "after a restart");
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FolderRemovedWhileItsMoveIsUnsettled, ::testing::Range<std::size_t>(0, 2),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(info.param == 0 ? "MoveMade" : "MoveNeverMade");
                         });

// The server makes the move but answers only long after the client gave
// up, and listings of both names fail meanwhile: the mount shows the folder
// under its new name with its newest content (a file never read is fetched
// wherever the server has it), takes writes and a removal there, and turns
// a second rename of the folder away. Once the server answers again every
// change is on the server under the new name.
class FolderMoveAnsweredLate : public FolderMoveUnsettled {
 protected:
  void SetUp() override {
    remote = impatient_client(server->url());
    ASSERT_TRUE(remote);
    FolderMoveUnsettled::SetUp();
  }
};

TEST_F(FolderMoveAnsweredLate, ReadsWritesAndASecondRenameMeanwhileLoseNothing) {
  Pause late;
  server->inject("POST", "/api/files/mv", Fault{.after_move = late.hook()});
  for (int i = 0; i < 400; ++i) server->inject("GET", "/api/files/ls", Fault{.status = 503});
  EXPECT_EQ(rename_folder("top/A", "top/B2"), 0);
  expect_one_folder("B2");
  EXPECT_EQ(read_file(at("top/B2/o0")), "o0") << "a file never read is fetched from where the server has it";
  EXPECT_EQ(save(at("top/B2/n"), "n"), 0);
  EXPECT_EQ(save(at("top/B2/o2"), "o2 v2"), 0);
  EXPECT_EQ(::unlink(at("top/B2/f1").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(rename_folder("top/B2", "top/C"), EBUSY);
  EXPECT_EQ(rename_folder("top/B2", "top/A"), EBUSY);
  late.open();
  back();
  const Tree after = folder("B2", {{"n", "n"}, {"o2", "o2 v2"}, {"f1", "-"}});
  expect_settled(after, after, "once the server answers");
  EXPECT_EQ(rename_folder("top/B2", "top/C"), 0) << "a settled folder moves again";
  const Tree moved = folder("C", {{"n", "n"}, {"o2", "o2 v2"}, {"f1", "-"}});
  expect_settled(moved, moved, "after the second rename");
  restart();
  expect_settled(moved, moved, "after a restart");
}

}  // namespace
}  // namespace korvel_test
