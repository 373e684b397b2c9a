// The SFTP backend's writing side against a real sshd: uploads through a
// temporary file (precondition, permissions, atomic replacement and the
// fallback for servers without it, failures, names at the length limit),
// folder creation, moves that replace their destination (with and without
// the server's atomic rename), the removal of files and trees (links never
// followed), and sign-out.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "korvel_core/remote/sftp/info.hpp"
#include "support/print_error.hpp"
#include "support/run.hpp"
#include "support/sftp_backend.hpp"
#include "support/streams.hpp"

namespace {

namespace fs = std::filesystem;
namespace err = korvel_core::remote::error;
namespace sftp = korvel_core::remote::sftp;
using korvel_core::remote::error::Error;
using korvel_test::memory_stream;
using korvel_test::run;
using korvel_test::SftpBackend;
using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;
using Strings = std::vector<std::string>;

Time at_second(std::int64_t s) { return Time(std::chrono::seconds(s)); }

class WriteTest : public ::testing::Test {
 protected:
  SftpBackend b_;
  const sftp::Sftp& sftp() { return b_.sftp(); }
};

// Without a base time, a new file and a replaced one; the requests in the
// server's log, the replacement in one POSIX rename.
TEST_F(WriteTest, SavesThroughATemporaryFileAndReplacesAtomically) {
  b_.folder("docs");
  auto made = run(sftp().save("/docs/a.txt", memory_stream(std::string(10000, 'a')), std::nullopt));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(b_.read("docs/a.txt"), std::string(10000, 'a'));
  ASSERT_TRUE(*made);
  EXPECT_EQ(**made, at_second(b_.mtime("docs/a.txt")));

  b_.set_mtime("docs/a.txt", 1000);
  auto replaced = run(sftp().save("/docs/a.txt", memory_stream("new"), std::nullopt));
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(b_.read("docs/a.txt"), "new");
  EXPECT_GT(b_.mtime("docs/a.txt"), 1000);
  EXPECT_FALSE(b_.exists("docs/a.txt.korvel.tmp"));
  EXPECT_EQ(b_.requests({"open", "close", "remove", "rename", "posix-rename"}),
            (Strings{"open \"docs/a.txt.korvel.tmp\" flags WRITE,CREATE,TRUNCATE mode 0666",
                     "close \"docs/a.txt.korvel.tmp\" bytes read 0 written 10000",
                     "posix-rename old \"docs/a.txt.korvel.tmp\" new \"docs/a.txt\"",
                     "open \"docs/a.txt.korvel.tmp\" flags WRITE,CREATE,TRUNCATE mode 0644",
                     "close \"docs/a.txt.korvel.tmp\" bytes read 0 written 3",
                     "posix-rename old \"docs/a.txt.korvel.tmp\" new \"docs/a.txt\""}))
      << b_.server().sftp_log();
}

TEST_F(WriteTest, AnEmptyBodyMakesAnEmptyFile) {
  auto made = run(sftp().save("/empty", memory_stream(""), std::nullopt));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(b_.exists("empty"));
  EXPECT_EQ(b_.read("empty"), "");
}

// The base time against the server's modification time, in whole seconds.
TEST_F(WriteTest, TheBaseTimeGuardsANewerServerFile) {
  const auto ms = [](std::int64_t v) { return Time(std::chrono::milliseconds(v)); };
  struct Case {
    std::optional<std::int64_t> server;  // none: no file there
    Time base;
    bool passes;
  };
  const std::vector<Case> cases = {
      {100, at_second(100), true},
      {100, ms(100'900), true},    // the fraction is dropped
      {101, ms(100'900), false},
      {101, at_second(100), false},
      {1, ms(-5000), false},       // before 1970 counts as 0
      {0, at_second(0), true},
      {std::nullopt, at_second(0), true},  // a new file
      {1'600'000'000, at_second(0), false},  // a new file here, but the server has one
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto name = fmt::format("f{}", i++);
    if (c.server) {
      b_.put(name, "old");
      b_.set_mtime(name, *c.server);
    }
    auto got = run(sftp().save("/" + name, memory_stream("new"), c.base));
    if (c.passes) {
      ASSERT_TRUE(got) << name << ": " << got.error().to_string();
      EXPECT_EQ(b_.read(name), "new") << name;
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), Error(err::PreconditionFailed{})) << name;
      EXPECT_EQ(b_.read(name), "old") << name;
      EXPECT_TRUE(b_.requests({"open \"" + name + ".korvel.tmp\""}).empty()) << name;
    }
  }
}

// The target's permission bits are kept, and the temporary file never holds
// the content with looser ones: not when the server's umask applies, and not
// when a temporary file of an earlier upload is still there.
TEST_F(WriteTest, KeepsThePermissionBits) {
  b_.put("private", "old", 0600);
  b_.put("shared", "old", 0664);
  b_.put("shared.korvel.tmp", "stale content, longer than the new", 0600);
  b_.put("other", "old", 0640);
  b_.put("other.korvel.tmp", "stale", 0644);
  for (const char* name : {"private", "shared", "other"}) {
    auto got = run(sftp().save(std::string("/") + name, memory_stream("new"), std::nullopt));
    ASSERT_TRUE(got) << name << ": " << got.error().to_string();
    EXPECT_EQ(b_.read(name), "new") << name;
    EXPECT_FALSE(b_.exists(std::string(name) + ".korvel.tmp"));
  }
  EXPECT_EQ(b_.mode("private"), 0600u);
  EXPECT_EQ(b_.mode("shared"), 0664u);
  EXPECT_EQ(b_.mode("other"), 0640u);

  // While a slow upload of the private file runs, its temporary file is
  // private too.
  boost::asio::thread_pool pool(1);
  korvel_test::MemoryStreamOptions slow;
  slow.pause = 20ms;
  auto body = memory_stream(std::string(40 * 4096, 's'), slow);
  auto saving = boost::asio::co_spawn(
      pool,
      [&]() -> boost::asio::awaitable<bool> {
        auto got = co_await sftp().save("/private", std::move(body), std::nullopt);
        co_return got.has_value();
      },
      boost::asio::use_future);
  int seen = 0;
  while (saving.wait_for(5ms) != std::future_status::ready) {
    struct stat st {};
    if (::lstat(b_.at("private.korvel.tmp").c_str(), &st) == 0) {
      ++seen;
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
  }
  EXPECT_TRUE(saving.get());
  EXPECT_GT(seen, 0);
  EXPECT_EQ(b_.mode("private"), 0600u);
  pool.join();
}

TEST_F(WriteTest, AFailedWriteRemovesTheTemporaryFile) {
  b_.put("kept", "old");
  korvel_test::MemoryStreamOptions failing;
  failing.fail_after = 50'000;
  auto got = run(sftp().save("/kept", memory_stream(std::string(100'000, 'x'), failing), std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::api("injected read failure"));
  EXPECT_EQ(b_.read("kept"), "old");
  EXPECT_FALSE(b_.exists("kept.korvel.tmp"));
  EXPECT_EQ(b_.requests({"remove"}), Strings{"remove name \"kept.korvel.tmp\""});

  // A missing folder fails at the open; nothing is left.
  EXPECT_EQ(run(sftp().save("/no/such.txt", memory_stream("x"), std::nullopt)).error(), Error(err::NotFound{}));
  // A folder the test user may not write to.
  fs::create_directory(b_.at("readonly"));
  EXPECT_EQ(run(sftp().save("/readonly/f", memory_stream("x"), std::nullopt)).error(),
            Error(err::PermissionDenied{}));
  EXPECT_TRUE(fs::is_empty(b_.at("readonly")));
}

// A server that does not offer "posix-rename@openssh.com": OpenSSH's plain
// RENAME refuses an existing target, which is removed and renamed onto.
TEST(WriteFallback, WithoutPosixRenameTheTargetIsRemovedFirst) {
  korvel_test::SshdOptions options;
  options.hide_extensions = {"posix-rename@openssh.com"};
  SftpBackend b(options);
  auto session = run(b.sftp().session());
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_FALSE((*session)->extensions().posix_rename);
  ASSERT_TRUE((*session)->extensions().fsync);  // the rest of the answer is intact

  ASSERT_TRUE(run(b.sftp().save("/new", memory_stream("one"), std::nullopt)));
  b.put("old", "before");
  auto got = run(b.sftp().save("/old", memory_stream("after"), std::nullopt));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(b.read("new"), "one");
  EXPECT_EQ(b.read("old"), "after");
  EXPECT_FALSE(b.exists("old.korvel.tmp"));
  EXPECT_EQ(b.requests({"remove", "rename", "posix-rename"}),
            (Strings{"rename old \"new.korvel.tmp\" new \"new\"", "rename old \"old.korvel.tmp\" new \"old\"",
                     "remove name \"old\"", "rename old \"old.korvel.tmp\" new \"old\""}))
      << b.server().sftp_log();
}

// The rename succeeded but the last STAT failed: the upload is done, only
// its time is unknown.
TEST(WriteNoStat, ASaveWhoseLastStatFailsSucceedsWithoutATime) {
  korvel_test::SshdOptions options;
  options.sftp_server_args = {"-P", "stat"};
  SftpBackend b(options);
  auto got = run(b.sftp().save("/f", memory_stream("content"), std::nullopt));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(*got);
  EXPECT_EQ(b.read("f"), "content");
}

TEST_F(WriteTest, FoldersAndMoves) {
  ASSERT_TRUE(run(sftp().mkdir("/a/")));
  EXPECT_TRUE(fs::is_directory(b_.at("a")));
  EXPECT_EQ(b_.requests({"mkdir"}), Strings{"mkdir name \"a\" mode 0777"});
  // An existing folder is no success; parents are not made.
  auto again = run(sftp().mkdir("/a/"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string().rfind("api error: sftp: ", 0), 0u) << again.error().to_string();
  EXPECT_EQ(run(sftp().mkdir("/x/y/")).error(), Error(err::NotFound{}));
  EXPECT_FALSE(b_.exists("x"));

  b_.put("a/f.txt", "f");
  ASSERT_TRUE(run(sftp().mv("/a/f.txt", "/g.txt")));
  EXPECT_EQ(b_.read("g.txt"), "f");
  ASSERT_TRUE(run(sftp().mv("/a/", "/b/")));
  EXPECT_TRUE(fs::is_directory(b_.at("b")));
  EXPECT_FALSE(b_.exists("a"));
  EXPECT_EQ(run(sftp().mv("/none", "/other")).error(), Error(err::NotFound{}));
}

// The names the backend writes beside a target: the suffix appended where
// the name has room for it, else a shortened name with the suffix that no
// other name shares; always in the target's folder and hidden from listings.
TEST(TemporaryNames, FitTheNameLimitAndStayApart) {
  EXPECT_EQ(sftp::upload_path("docs/a.txt"), "docs/a.txt.korvel.tmp");
  EXPECT_EQ(sftp::upload_path("a.txt"), "a.txt.korvel.tmp");
  EXPECT_EQ(sftp::aside_path("docs/a.txt"), "docs/a.txt.korvel-aside.korvel.tmp");
  EXPECT_EQ(sftp::upload_path("d/" + std::string(244, 'x')), "d/" + std::string(244, 'x') + ".korvel.tmp");

  std::string accents;
  while (accents.size() < 254) accents += "\xc3\xa9";  // "é", two bytes
  const std::vector<std::string> long_names = {std::string(245, 'x'), std::string(255, 'x'),
                                               std::string(254, 'x') + "y", accents, "x" + accents};
  std::vector<std::string> made;
  for (const auto& name : long_names) {
    for (const auto& path : {sftp::upload_path("d/" + name), sftp::aside_path("d/" + name)}) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(path.starts_with("d/"));
      const auto own = path.substr(2);
      EXPECT_LE(own.size(), sftp::name_limit);
      EXPECT_TRUE(sftp::hidden_name(own));
      EXPECT_TRUE(own.starts_with(name.substr(0, 200)));
      // Cut where a character starts: what is kept of the name ends whole.
      const auto kept = own.substr(0, own.rfind('.', own.size() - sftp::temporary_suffix.size() - 1));
      EXPECT_TRUE(name.starts_with(kept));
      if (kept.size() < name.size()) {
        EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xc0, 0x80);
      }
      made.push_back(path);
    }
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
}

// Names as long as the server allows upload, and leave nothing beside them.
TEST_F(WriteTest, LongNamesUploadThroughAShortenedTemporaryName) {
  std::string accents;
  while (accents.size() < 254) accents += "\xc3\xa9";
  const std::vector<std::string> names = {std::string(244, 'a'), std::string(245, 'b'), std::string(255, 'c'),
                                          "x" + accents};
  b_.folder("long");
  for (const auto& name : names) {
    auto saved = run(sftp().save("/long/" + name, memory_stream("content of " + name.substr(0, 1)), std::nullopt));
    ASSERT_TRUE(saved) << name.size() << ": " << saved.error().to_string();
    EXPECT_EQ(b_.read("long/" + name), "content of " + name.substr(0, 1));
  }
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(b_.at("long"))) found.push_back(e.path().filename().string());
  std::sort(found.begin(), found.end());
  auto expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// A move onto an existing entry does what a POSIX rename does, in one
// request on a server that offers "posix-rename@openssh.com" and step by
// step on one without it: a file takes a file's place, a folder an empty
// folder's; any other destination refuses, and both sides stay. Nothing is
// left under a hidden name.
TEST(Moves, ReplaceTheDestinationAsAPosixRenameDoes) {
  struct Case {
    std::string what;
    std::function<void(const SftpBackend&, const std::string&)> lay_out;  // in the case's folder
    std::string from, to;
    bool moves;
    bool plain_only = false;
  };
  const std::string long_name(255, 'n');
  const auto files = [](std::string from, std::string to) {
    return [from, to](const SftpBackend& b, const std::string& dir) {
      b.put(dir + from, "moved");
      b.put(dir + to, "old");
    };
  };
  const std::vector<Case> cases = {
      {"a file onto a file", files("g", "f"), "g", "f", true},
      {"a file onto a file of a name as long as names go", files("g", long_name), "g", long_name, true},
      {"a file onto a file, with a file left aside by a replacement cut short",
       [](const SftpBackend& b, const std::string& dir) {
         b.put(dir + "g", "moved");
         b.put(dir + "f", "old");
         b.put(dir + "f.korvel-aside.korvel.tmp", "given up before");
       },
       "g", "f", true, true},
      {"a folder onto an empty folder",
       [](const SftpBackend& b, const std::string& dir) {
         b.put(dir + "src/inside", "moved");
         b.folder(dir + "dst");
       },
       "src/", "dst/", true},
      {"a folder onto a folder with a file",
       [](const SftpBackend& b, const std::string& dir) {
         b.put(dir + "src/inside", "moved");
         b.put(dir + "dst/inside", "old");
       },
       "src/", "dst/", false},
      {"a file onto a folder",
       [](const SftpBackend& b, const std::string& dir) {
         b.put(dir + "g", "moved");
         b.put(dir + "dst/inside", "old");
       },
       "g", "dst/", false},
      {"a folder onto a file",
       [](const SftpBackend& b, const std::string& dir) {
         b.put(dir + "src/inside", "moved");
         b.put(dir + "f", "old");
       },
       "src/", "f", false},
  };
  for (const bool posix : {true, false}) {
    korvel_test::SshdOptions options;
    if (!posix) options.hide_extensions = {"posix-rename@openssh.com"};
    SftpBackend b(options);
    int i = 0;
    for (const auto& c : cases) {
      if (posix && c.plain_only) continue;
      SCOPED_TRACE(fmt::format("{}, {}", c.what, posix ? "posix-rename" : "plain RENAME"));
      const auto dir = fmt::format("c{}/", i++);
      b.folder(dir);
      c.lay_out(b, dir);
      // What each side holds: a file's content, or the content of a
      // folder's "inside" (empty for an empty folder).
      const auto held = [&](std::string rel) -> std::optional<std::string> {
        if (rel.ends_with('/')) rel.pop_back();
        if (!b.exists(dir + rel)) return std::nullopt;
        if (fs::is_directory(b.at(dir + rel)))
          return b.exists(dir + rel + "/inside") ? b.read(dir + rel + "/inside") : std::string();
        return b.read(dir + rel);
      };
      const auto to_before = held(c.to);
      auto moved = run(b.sftp().mv("/" + dir + c.from, "/" + dir + c.to));
      if (c.moves) {
        ASSERT_TRUE(moved) << moved.error().to_string() << "\n" << b.server().sftp_log();
        EXPECT_EQ(held(c.to), "moved");
        EXPECT_EQ(held(c.from), std::nullopt);
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(held(c.to), to_before);
        EXPECT_EQ(held(c.from), "moved");
      }
      for (const auto& e : fs::directory_iterator(b.at(dir)))
        EXPECT_FALSE(sftp::hidden_name(e.path().filename().string())) << e.path();
    }
    // The steps of a file's replacement, each leaving both files findable.
    const auto steps = b.requests({"rename", "posix-rename", "remove"});
    const Strings expected =
        posix ? Strings{"posix-rename old \"c0/g\" new \"c0/f\""}
              : Strings{"rename old \"c0/g\" new \"c0/f\"", "rename old \"c0/f\" new \"c0/f.korvel-aside.korvel.tmp\"",
                        "rename old \"c0/g\" new \"c0/f\"", "remove name \"c0/f.korvel-aside.korvel.tmp\""};
    ASSERT_GE(steps.size(), expected.size());
    EXPECT_EQ(Strings(steps.begin(), steps.begin() + expected.size()), expected) << b.server().sftp_log();
  }
}

// Without "posix-rename@openssh.com", a move that fails once the destination
// is aside puts the destination back: here the source's folder may not be
// changed by the test user, which OpenSSH's RENAME finds out only after it
// has checked the destination.
TEST(Moves, AReplacementThatFailsPutsTheDestinationBack) {
  korvel_test::SshdOptions options;
  options.hide_extensions = {"posix-rename@openssh.com"};
  SftpBackend b(options);
  b.put("locked/g", "moved");
  b.put("f", "old");
  fs::permissions(b.at("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  auto moved = run(b.sftp().mv("/locked/g", "/f"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), Error(err::PermissionDenied{}));
  EXPECT_EQ(b.read("f"), "old");
  EXPECT_EQ(b.read("locked/g"), "moved");
  EXPECT_FALSE(b.exists("f.korvel-aside.korvel.tmp"));
  EXPECT_EQ(b.requests({"rename"}),
            (Strings{"rename old \"locked/g\" new \"f\"", "rename old \"f\" new \"f.korvel-aside.korvel.tmp\"",
                     "rename old \"locked/g\" new \"f\"", "rename old \"f.korvel-aside.korvel.tmp\" new \"f\""}))
      << b.server().sftp_log();
}

TEST_F(WriteTest, RemovesFilesAndTreesDepthFirst) {
  b_.put("one.txt", "1");
  ASSERT_TRUE(run(sftp().rm("/one.txt")));
  EXPECT_FALSE(b_.exists("one.txt"));
  EXPECT_EQ(run(sftp().rm("/one.txt")).error(), Error(err::NotFound{}));
  EXPECT_EQ(run(sftp().rm("/gone/")).error(), Error(err::NotFound{}));

  b_.put("t/a.txt", "a");
  b_.put("t/sub/c.txt", "c");
  b_.put("t/b.txt.korvel.tmp", "b");
  b_.folder("t/empty");
  ASSERT_TRUE(run(sftp().rm("/t/")));
  EXPECT_FALSE(b_.exists("t"));
  // Each folder goes right after what is in it; files before subfolders.
  Strings order;
  for (auto& line : b_.requests({"remove", "rmdir"}))
    if (line.find(" \"t") != std::string::npos) order.push_back(line);
  ASSERT_EQ(order.size(), 6u) << b_.server().sftp_log();
  EXPECT_EQ(order.back(), "rmdir name \"t\"");
  const auto pos = [&](const std::string& line) {
    return std::find(order.begin(), order.end(), line) - order.begin();
  };
  EXPECT_LT(pos("remove name \"t/sub/c.txt\""), pos("rmdir name \"t/sub\""));
  EXPECT_LT(pos("remove name \"t/a.txt\""), pos("rmdir name \"t/sub\""));
  EXPECT_LT(pos("remove name \"t/b.txt.korvel.tmp\""), pos("rmdir name \"t/empty\""));
}

// The kind comes from the path: a folder path naming a file, and a file path
// naming a folder, fail and leave it.
TEST_F(WriteTest, RemovalOfTheWrongKindFails) {
  b_.put("f", "x");
  auto as_folder = run(sftp().rm("/f/"));
  ASSERT_FALSE(as_folder);
  EXPECT_FALSE(as_folder.error().is<err::NotFound>()) << as_folder.error().to_string();
  EXPECT_EQ(b_.read("f"), "x");
  b_.folder("d");
  auto as_file = run(sftp().rm("/d"));
  ASSERT_FALSE(as_file);
  EXPECT_FALSE(as_file.error().is<err::NotFound>()) << as_file.error().to_string();
  EXPECT_TRUE(fs::is_directory(b_.at("d")));
}

// Links are removed themselves; what they point to, inside the tree or
// outside it, is never listed or removed.
TEST_F(WriteTest, RemovalNeverFollowsALink) {
  b_.put("outside/secret.txt", "keep");
  b_.put("outside/deeper/more.txt", "keep");
  b_.put("t/own.txt", "x");
  b_.link("t/to_outside", "../outside");
  b_.link("t/to_secret", "../outside/secret.txt");
  b_.link("t/absolute", b_.at("outside").string());
  b_.link("t/dangling", "nowhere");
  b_.link("top_link", "outside");
  ASSERT_TRUE(run(sftp().rm("/t/")));
  EXPECT_FALSE(b_.exists("t"));
  // A folder path that is itself a link: the link goes.
  ASSERT_TRUE(run(sftp().rm("/top_link/")));
  EXPECT_FALSE(b_.exists("top_link"));
  EXPECT_EQ(b_.read("outside/secret.txt"), "keep");
  EXPECT_EQ(b_.read("outside/deeper/more.txt"), "keep");
  // Nothing was asked of a path through a link, or of the folder outside.
  for (const auto& line : b_.requests({"remove", "rmdir", "opendir", "lstat", "stat"}))
    for (const char* through : {"to_outside/", "absolute/", "top_link/", "\"outside", "outside/secret", "deeper"})
      EXPECT_EQ(line.find(through), std::string::npos) << line;
  const auto removals = b_.requests({"remove"});
  for (const char* link : {"remove name \"t/to_outside\"", "remove name \"t/absolute\"", "remove name \"top_link\""})
    EXPECT_NE(std::find(removals.begin(), removals.end(), link), removals.end()) << link;
}

// A refusal half way ends the walk: what went before stays removed, nothing
// after it is asked for, and the refusal is the answer.
TEST_F(WriteTest, ARemovalThatFailsHalfWayStops) {
  b_.put("t/a.txt", "a");
  // A root-owned folder the test user may read but not change.
  fs::create_directories(b_.at("t/locked"));
  korvel_test::write_file(b_.at("t/locked/stuck.txt"), "s");
  ::chmod(b_.at("t/locked").c_str(), 0755);
  auto got = run(sftp().rm("/t/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error(err::PermissionDenied{}));
  EXPECT_FALSE(b_.exists("t/a.txt"));
  EXPECT_TRUE(b_.exists("t/locked/stuck.txt"));
  EXPECT_TRUE(b_.exists("t"));
  const auto order = b_.requests({"remove", "rmdir"});
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "remove name \"t/locked/stuck.txt\"") << b_.server().sftp_log();
}

TEST_F(WriteTest, SignOutEndsTheConnectionAndTheNextCallConnectsAgain) {
  const char* const accepted = "Accepted publickey for";
  // Nothing cached: nothing to do, nothing sent.
  ASSERT_TRUE(run(sftp().logout()));
  EXPECT_EQ(b_.server().count_in_log(accepted), 0);

  ASSERT_TRUE(run(sftp().ls("/")));
  auto held = run(sftp().session());
  ASSERT_TRUE(held);
  ASSERT_TRUE(run(sftp().logout()));
  ASSERT_TRUE(b_.server().wait_for_log("Received disconnect from")) << b_.server().log();
  ASSERT_TRUE(run(sftp().logout()));
  // A session held from before fails on its own; the backend connects anew.
  for (int i = 0; i < 500 && !(*held)->closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*held)->closed());
  ASSERT_TRUE(run(sftp().ls("/")));
  EXPECT_EQ(b_.server().count_in_log(accepted), 2);

  // The connection ended under it: the hand-over fails with "ssh: ".
  auto current = run(sftp().session());
  ASSERT_TRUE(current);
  b_.server().kill_connections();
  for (int i = 0; i < 3000 && !(*current)->closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE((*current)->closed());
  auto late = run(sftp().logout());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string().rfind("api error: ssh: ", 0), 0u) << late.error().to_string();
}

}  // namespace

namespace {

// Uploads of small files running side by side on one session, as the
// engine runs them: every one of them finishes. The keepalive is far away,
// so a connection that parks with work it could do would wait for the
// answer limit and fail the uploads instead of finishing late.
TEST(WriteMany, SmallUploadsSideBySideAllFinish) {
  sftp::Clocks clocks;
  clocks.keepalive_interval = std::chrono::hours(1);
  clocks.answer = std::chrono::seconds(30);
  SftpBackend b({}, "", clocks);
  b.folder("many");
  constexpr int workers = 8, each = 100;
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::string>> done;
  for (int w = 0; w < workers; ++w) {
    done.push_back(boost::asio::co_spawn(
        pool,
        [&, w]() -> boost::asio::awaitable<std::string> {
          for (int i = 0; i < each; ++i) {
            // Named: g++ 12 destroys temporaries of a co_await expression twice.
            const auto path = fmt::format("/many/f{}-{}", w, i);
            auto saved = co_await b.sftp().save(path, memory_stream(std::string(4096, 'a' + w)), std::nullopt);
            if (!saved) co_return saved.error().to_string();
          }
          co_return std::string();
        },
        boost::asio::use_future));
  }
  for (auto& d : done) EXPECT_EQ(d.get(), "");
  pool.join();
  for (int w = 0; w < workers; ++w)
    for (int i = 0; i < each; ++i) EXPECT_EQ(b.read(fmt::format("many/f{}-{}", w, i)), std::string(4096, 'a' + w));
}

}  // namespace
