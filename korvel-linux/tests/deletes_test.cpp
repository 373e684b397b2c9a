// The queue of folder deletions: its file, byte for byte; reading it back
// after a restart; a corrupt file moved aside; and the quiet period after
// which the queue is handed to the engine, on a clock driven by hand.

#include "korvel_linux/adapter/deletes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvel_core/log.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_core::IoError;
using korvel_core::async::clock::ManualClock;
using korvel_core::log::Level;
using korvel_core::path::RelPath;
using korvel_linux::adapter::deletes::Deletes;
using korvel_test::read_file;
using korvel_test::TempDir;
using korvel_test::write_file;

// Tests Deletes, the queue of folder deletions saved to a file, using a temporary folder and a
// ManualClock. Each push rewrites the whole file as a JSON array of path strings in dirs() order.
// wake hands the queue to a Journal callback once 100 ms have passed since the last touch or open,
// and flush hands it over at once. After a hand-over the file holds "[]"; if that write fails, the
// queue is kept. open treats a missing file as an empty queue and moves an unparseable one aside
// with a warning; after retire nothing is journaled or written. texts and others turn sets and
// folder entries into string vectors for comparison.
std::vector<std::string> texts(const std::set<RelPath>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) out.push_back(d.str());
  return out;
}

// Files in `dir` other than the queue itself.
std::vector<std::string> others(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "rmdir.json") out.push_back(e.path().filename().string());
  }
  return out;
}

class DeletesTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path file = tmp / "rmdir.json";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> journaled;
  // Records each handed-over folder in order, so tests can check both which folders were handed
  // over and how many times.
  Deletes::Journal journal = [this](const RelPath& dir) { journaled.push_back(dir.str()); };

  Deletes open() {
    auto d = Deletes::open(file, clock);
    EXPECT_TRUE(d) << d.error().to_string();
    return std::move(d).value();
  }
};

TEST_F(DeletesTest, PushKeepsOnlyTopFoldersAndRewritesTheFileEveryTime) {
  struct Step {
    const char* push;
    std::vector<std::string> queue;
    const char* file;
  };
  // Pushing "a" drops "a/b" and "a/c", which lie below it, and a later "a/b/c" is not added. "a b"
  // sorts before "a/b" because a space byte (0x20) comes before '/' (0x2F). The last step shows
  // quotes and backslashes escaped in the file.
  const Step steps[] = {
      {"a/b", {"a/b"}, R"(["a/b"])"},
      {"a/c", {"a/b", "a/c"}, R"(["a/b","a/c"])"},
      {"a b", {"a b", "a/b", "a/c"}, R"(["a b","a/b","a/c"])"},
      {"a", {"a", "a b"}, R"(["a","a b"])"},  // a/b and a/c give way; "a b" is not below a
      {"a/b/c", {"a", "a b"}, R"(["a","a b"])"},
      {"a", {"a", "a b"}, R"(["a","a b"])"},
      {"z\"q\\", {"a", "a b", "z\"q\\"}, R"(["a","a b","z\"q\\"])"},
  };
  Deletes d = open();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.push);
    // Removing the file before each push shows that every push writes it, even when the queue is
    // unchanged.
    fs::remove(file);  // shows that an unchanged queue is written again
    ASSERT_TRUE(d.push(RelPath(s.push)));
    EXPECT_EQ(texts(d.dirs()), s.queue);
    EXPECT_EQ(read_file(file), s.file);
  }
}

TEST_F(DeletesTest, RootIsRefusedWithEbusyAndNothingWritten) {
  Deletes d = open();
  auto pushed = d.push(RelPath());
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().code(), EBUSY);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(d.dirs().empty());
}

TEST_F(DeletesTest, FailedWriteLeavesQueueAndFileAsTheyWere) {
  Deletes d = open();
  ASSERT_TRUE(d.push(RelPath("a")));
  // A folder at the temporary name makes the write fail. Both the queue in memory and the file
  // stay at ["a"].
  fs::create_directory(tmp / "rmdir.json.tmp");  // the write's temporary name is taken
  auto pushed = d.push(RelPath("b"));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(texts(d.dirs()), std::vector<std::string>{"a"});
  EXPECT_EQ(read_file(file), R"(["a"])");
}

TEST_F(DeletesTest, RestartReadsTheQueueBackAndHandsItOverAtTheFirstQuietLook) {
  {
    Deletes before = open();
    ASSERT_TRUE(before.push(RelPath("a")));
    ASSERT_TRUE(before.push(RelPath("b/c")));
  }
  // The hour passed before reopening does not count. last() is the time of the open, so the first
  // wake right after it hands nothing over.
  clock->advance(1h);
  Deletes d = open();
  EXPECT_EQ(texts(d.dirs()), (std::vector<std::string>{"a", "b/c"}));
  EXPECT_EQ(d.last(), clock->now()) << "opening counts as the last delete";

  ASSERT_TRUE(d.wake(journal));
  EXPECT_TRUE(journaled.empty()) << "not before the quiet period";
  clock->advance(100ms);
  ASSERT_TRUE(d.wake(journal));
  EXPECT_EQ(journaled, (std::vector<std::string>{"a", "b/c"}));
  EXPECT_TRUE(d.dirs().empty());
  EXPECT_EQ(read_file(file), "[]");

  // A wake on the now-empty queue journals nothing more.
  ASSERT_TRUE(d.wake(journal));
  EXPECT_EQ(journaled.size(), 2u) << "journaled once";
}

TEST_F(DeletesTest, NothingIsJournaledUntilDeletesHaveBeenQuietFor100ms) {
  Deletes d = open();
  clock->advance(1s);
  // A tree removed entry by entry, one delete every 50 ms for half a second,
  // looked at every 10 ms (closer than the task's 100 ms, to catch an early
  // hand-over).
  for (int ms = 0; ms < 500; ms += 10) {
    if (ms % 50 == 0) {
      ASSERT_TRUE(d.push(RelPath("tree/d" + std::to_string(ms))));
      d.touch();
    }
    ASSERT_TRUE(d.wake(journal));
    clock->advance(10ms);
  }
  EXPECT_TRUE(journaled.empty());
  ASSERT_TRUE(d.push(RelPath("tree")));
  d.touch();
  // Nine 10 ms steps make 90 ms, still too early. The tenth reaches exactly 100 ms and hands over,
  // so the threshold itself counts as quiet.
  for (int i = 0; i < 9; ++i) {
    clock->advance(10ms);
    ASSERT_TRUE(d.wake(journal));
  }
  EXPECT_TRUE(journaled.empty()) << "90 ms after the last delete";
  clock->advance(10ms);
  ASSERT_TRUE(d.wake(journal));
  EXPECT_EQ(journaled, std::vector<std::string>{"tree"}) << "one removal of the top folder";
}

TEST_F(DeletesTest, FileDeletesPostponeTheHandOverToo) {
  Deletes d = open();
  ASSERT_TRUE(d.push(RelPath("a")));
  d.touch();
  // Touches at 0 ms and 90 ms. The wake at 180 ms is only 90 ms after the last touch; the one at
  // 190 ms reaches 100 ms.
  clock->advance(90ms);
  d.touch();  // a file deleted through the mount
  clock->advance(90ms);
  ASSERT_TRUE(d.wake(journal));
  EXPECT_TRUE(journaled.empty());
  clock->advance(10ms);
  ASSERT_TRUE(d.wake(journal));
  EXPECT_EQ(journaled, std::vector<std::string>{"a"});
}

// On an empty queue neither flush nor wake creates the file or calls the journal.
TEST_F(DeletesTest, EmptyQueueFlushWritesNothing) {
  Deletes d = open();
  ASSERT_TRUE(d.flush(journal));
  clock->advance(1s);
  ASSERT_TRUE(d.wake(journal));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(journaled.empty());
}

TEST_F(DeletesTest, FailedFlushWriteKeepsTheQueueToJournalAgain) {
  Deletes d = open();
  ASSERT_TRUE(d.push(RelPath("a")));
  // The journal sees "a" before the write fails. The queue is kept, so the retry journals "a"
  // again and the journal receives the same folder twice.
  fs::create_directory(tmp / "rmdir.json.tmp");
  ASSERT_FALSE(d.flush(journal));
  EXPECT_EQ(journaled, std::vector<std::string>{"a"});
  EXPECT_EQ(texts(d.dirs()), std::vector<std::string>{"a"});
  EXPECT_EQ(read_file(file), R"(["a"])");
  fs::remove(tmp / "rmdir.json.tmp");
  ASSERT_TRUE(d.flush(journal));
  EXPECT_EQ(journaled, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(read_file(file), "[]");
}

TEST_F(DeletesTest, OpenKeepsNestedEntriesAndCollapsesDuplicates) {
  // Unlike push, open keeps "a/b" beside "a". The duplicate "a" collapses into one, and a trailing
  // newline is accepted.
  write_file(file, "[\"a/b\",\"a\",\"a\"]\n");
  Deletes d = open();
  EXPECT_EQ(texts(d.dirs()), (std::vector<std::string>{"a", "a/b"}));
  ASSERT_TRUE(d.flush(journal));
  EXPECT_EQ(journaled, (std::vector<std::string>{"a", "a/b"}));
}

TEST_F(DeletesTest, MissingFileIsAnEmptyQueueAndOtherReadErrorsFail) {
  EXPECT_TRUE(open().dirs().empty());
  // A folder at the path makes open fail with EISDIR instead of moving it aside.
  fs::create_directory(file);  // reading a folder fails with EISDIR
  auto d = Deletes::open(file, clock);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), EISDIR);
}

TEST_F(DeletesTest, CorruptFileIsMovedAsideWithAWarningAndTheQueueStartsEmpty) {
  const std::string cases[] = {
      "",                  // empty file: end of input
      R"(["a",)",          // cut off
      R"({"a":1})",        // not an array
      R"([1])",            // not strings
      R"([""])",           // the root
      R"(["a/"])",         // not as the queue writes paths
      R"(["a//b"])",       //
      R"(["./a"])",        //
      R"(["a/.."])",       //
      "[\"\xff\"]",        // not UTF-8
      R"(["a"] trailing)", //
  };
  // Each case gets its own TempDir, so others sees only that case's moved-aside file. An entry
  // that is not in the form the queue writes (the root, a trailing slash, "//", "." or "..")
  // rejects the whole file, just as a parse error does.
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    const fs::path path = dir / "rmdir.json";
    write_file(path, content);
    korvel_core::log::Capture log;
    auto d = Deletes::open(path, clock);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_TRUE(d->dirs().empty());
    EXPECT_FALSE(fs::exists(path));
    auto aside = others(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("rmdir.json.unreadable-")) << aside[0];
    EXPECT_EQ(read_file(dir / aside[0]), content) << "kept for a look by hand";
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "korvel_linux::adapter");
    EXPECT_NE(records[0].message.find("moved it to"), std::string::npos) << records[0].message;

    // The queue works from there on.
    ASSERT_TRUE(d->push(RelPath("x")));
    EXPECT_EQ(read_file(path), R"(["x"])");
  }
}

TEST_F(DeletesTest, InvalidEntryWarningNamesTheReason) {
  write_file(file, R"(["a/"])");
  korvel_core::log::Capture log;
  open();
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_NE(log.records()[0].message.find("invalid pending directory deletion"), std::string::npos);
}

TEST_F(DeletesTest, RetiredQueueNeitherJournalsNorWrites) {
  Deletes d = open();
  ASSERT_TRUE(d.push(RelPath("a")));
  // After retire, wake and flush report success but journal nothing, push fails with EROFS, and
  // the removed file is not recreated.
  d.retire();
  fs::remove(file);  // what sign-out's clean-up does next
  clock->advance(1s);
  ASSERT_TRUE(d.wake(journal));
  ASSERT_TRUE(d.flush(journal));
  auto pushed = d.push(RelPath("b"));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().code(), EROFS);
  EXPECT_TRUE(journaled.empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DeletesTest, FileIsOwnerOnly) {
  Deletes d = open();
  ASSERT_TRUE(d.push(RelPath("private name")));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read and write the file, since it holds folder names.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
