// The open-file table: numbering, replacing and releasing files, and many
// threads opening, reading and closing at once.

#include "korvel_linux/adapter/handles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"

namespace {

using korvel_core::path::RelPath;
using korvel_linux::adapter::File;
using korvel_linux::adapter::Handles;

// Tests the open-file table, which numbers each opened path and may hold a shared File for it.
// Numbers come from one counter, starting at one, and a closed number is never handed out again.
// Close returns the entry's path, writability, file and writer number, once only. Get returns a
// file only for a live handle that has one, and set swaps the file. Descriptor checks and use
// counts show when the table lets go of a File; is_open reports whether a descriptor is still
// open, since fcntl fails on a closed one.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class HandlesTest : public ::testing::Test {
 protected:
  korvel_test::TempDir tmp;
  Handles table;

  // Opens or creates the named file read-write with mode 0600 in the test's folder; until a test
  // gives it to the table, the returned pointer is its only holder.
  std::shared_ptr<File> file(const std::string& name) {
    auto f = File::open(tmp / name, O_RDWR | O_CREAT, 0600);
    EXPECT_TRUE(f) << f.error().to_string();
    return std::move(f).value();
  }
};

TEST_F(HandlesTest, NumbersStartAtOneAndAreNeverReused) {
  // Worked sequence: a gets 1, b gets 2, closing 1 frees nothing for reuse, so c gets 3.
  EXPECT_EQ(table.open(RelPath("a"), nullptr, false), 1u);
  EXPECT_EQ(table.open(RelPath("b"), nullptr, true), 2u);
  ASSERT_TRUE(table.close(1));
  EXPECT_EQ(table.open(RelPath("c"), nullptr, false), 3u);
}

TEST_F(HandlesTest, CloseGivesTheHandleBackOnce) {
  auto f = file("a");
  const auto n = table.open(RelPath("docs/a"), f, true, nullptr, 42);
  auto closed = table.close(n);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->path, RelPath("docs/a"));
  EXPECT_TRUE(closed->writable);
  EXPECT_EQ(closed->file, f);
  EXPECT_EQ(closed->writer, 42u) << "the engine's number for the writer, which its close names";
  EXPECT_FALSE(table.close(n));
  EXPECT_FALSE(table.close(99));
}

TEST_F(HandlesTest, GetGivesNothingForUnknownClosedOrFilelessHandles) {
  const auto with = table.open(RelPath("a"), file("a"), false);
  const auto without = table.open(RelPath("b"), nullptr, false);
  const auto closed = table.open(RelPath("c"), file("c"), false);
  ASSERT_TRUE(table.close(closed));
  EXPECT_TRUE(table.get(with));
  EXPECT_FALSE(table.get(without));
  EXPECT_FALSE(table.get(closed));
  EXPECT_FALSE(table.get(0));
}

TEST_F(HandlesTest, SetReplacesTheFileAndReleasesTheOldOne) {
  auto first = file("first");
  const int first_fd = first->fd();
  // Moved in, the table becomes the file's only holder, so replacing it must close first_fd.
  const auto n = table.open(RelPath("a"), std::move(first), true);
  auto second = file("second");
  table.set(n, second);
  EXPECT_EQ(table.get(n), second);
  EXPECT_FALSE(is_open(first_fd)) << "the table held the last reference";
}

TEST_F(HandlesTest, SetOnAClosedHandleOnlyReleasesTheFile) {
  const auto n = table.open(RelPath("a"), nullptr, true);
  ASSERT_TRUE(table.close(n));
  auto late = file("late");
  const int fd = late->fd();
  // The table is handed the only reference; because the handle is closed it keeps nothing, so the
  // descriptor closes at once.
  table.set(n, std::move(late));
  EXPECT_FALSE(is_open(fd));
  EXPECT_FALSE(table.get(n));
  EXPECT_EQ(table.open(RelPath("b"), nullptr, false), n + 1) << "the closed number stays retired";
}

TEST_F(HandlesTest, ClosingDuringAReadLeavesTheFileOpenForTheRead) {
  auto f = file("a");
  ASSERT_EQ(::pwrite(f->fd(), "data", 4, 0), 4);
  const auto n = table.open(RelPath("a"), std::move(f), false);
  // The caller's shared reference keeps the File alive after close; the descriptor only closes at
  // the reset below.
  auto reading = table.get(n);
  ASSERT_TRUE(table.close(n));  // the release drops the handle at once
  char buf[4];
  EXPECT_EQ(::pread(reading->fd(), buf, 4, 0), 4);
  const int fd = reading->fd();
  reading.reset();
  EXPECT_FALSE(is_open(fd));
}

TEST_F(HandlesTest, ManyThreadsOpenReadAndCloseAtOnce) {
  constexpr int threads = 8;
  constexpr int rounds = 300;
  std::vector<std::shared_ptr<File>> files;
  for (int t = 0; t < threads; ++t) files.push_back(file("f" + std::to_string(t)));

  std::vector<std::vector<std::uint64_t>> issued(threads);
  std::atomic<int> wrong{0};
  std::atomic<std::uint64_t> highest{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const RelPath path("t" + std::to_string(t));
      for (int r = 0; r < rounds; ++r) {
        const auto n = table.open(path, files[t], r % 2 == 0);
        issued[t].push_back(n);
        std::uint64_t seen = highest.load();
        // On failure compare_exchange_weak reloads seen, so the loop ends once highest is at least
        // n, whichever thread raised it.
        while (seen < n && !highest.compare_exchange_weak(seen, n)) {
        }
        if (table.get(n) != files[t]) ++wrong;
        // Look at numbers other threads may be closing right now.
        for (std::uint64_t other = n > 4 ? n - 4 : 1; other < n; ++other) {
          auto f = table.get(other);
          if (f && std::find(files.begin(), files.end(), f) == files.end()) ++wrong;
        }
        // Every third round sets the same file again, so replacement runs while other threads read
        // nearby handles.
        if (r % 3 == 0) table.set(n, files[t]);
        auto closed = table.close(n);
        if (!closed || closed->path != path || closed->file != files[t]) ++wrong;
      }
    });
  }
  for (auto& th : pool) th.join();

  EXPECT_EQ(wrong.load(), 0);
  std::set<std::uint64_t> all;
  for (const auto& v : issued) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "one thread's numbers only grow";
    all.insert(v.begin(), v.end());
  }
  // With 8 threads of 300 rounds, 2400 distinct numbers, the lowest 1 and the highest 2400 mean
  // each of 1 to 2400 was issued exactly once.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * rounds)) << "no number issued twice";
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(highest.load(), static_cast<std::uint64_t>(threads * rounds)) << "no number skipped";
  for (const auto& f : files) EXPECT_EQ(f.use_count(), 1) << "every reference the table took was let go";
}

}  // namespace
