// The ledger connection's queue of writes left behind: order, commits seen
// from another connection, failures, and flushes racing each other.

#include "engine/ledger/write_behind.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/log.hpp"
#include "support/sql_rows.hpp"
#include "support/tempdir.hpp"

using namespace korvel_core;
using namespace korvel_core::engine;
using korvel_test::sql_rows;
using write_behind::WriteBehind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* insert = "INSERT OR REPLACE INTO t(k, v) VALUES (?1, ?2)";

class WriteBehindTest : public ::testing::Test {
 protected:
  std::unique_ptr<WriteBehind> open() {
    auto conn = sqlite::Connection::open(db);
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->batch("PRAGMA journal_mode=WAL;CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v INTEGER)")
                    .has_value());
    return std::make_unique<WriteBehind>(std::move(*conn));
  }
  std::vector<std::string> rows() { return sql_rows(db, "SELECT k || '=' || v FROM t ORDER BY k"); }

  korvel_test::TempDir dir;
  std::filesystem::path db = dir / "t.db";
};

}  // namespace

TEST_F(WriteBehindTest, QueuedWritesReachTheFileOnAFlushOrBeforeAnyStatementRunNow) {
  auto sql = open();
  EXPECT_FALSE(sql->behind());
  sql->defer(insert, {std::string("a"), std::int64_t{1}});
  sql->defer(insert, {std::string("b"), std::int64_t{2}});
  EXPECT_TRUE(sql->behind());
  EXPECT_THAT(rows(), IsEmpty());
  sql->flush();
  EXPECT_FALSE(sql->behind());
  EXPECT_THAT(rows(), ElementsAre("a=1", "b=2"));

  // A statement run now comes after what waits: the update finds the row.
  sql->defer(insert, {std::string("c"), std::int64_t{3}});
  const sqlite::Value key[] = {std::string("c")};
  ASSERT_TRUE(sql->use()->execute("UPDATE t SET v = v * 10 WHERE k = ?1", key).has_value());
  EXPECT_FALSE(sql->behind());
  EXPECT_THAT(rows(), ElementsAre("a=1", "b=2", "c=30"));

  sql->defer(insert, {std::string("d"), std::int64_t{4}});
  sql.reset();
  EXPECT_THAT(rows(), ElementsAre("a=1", "b=2", "c=30", "d=4"));
}

// The ledger builds some statement texts as it goes: the queue must keep
// its own, not a view of the caller's string.
TEST_F(WriteBehindTest, AStatementTextBuiltAtRunTimeMayGoBeforeItsWriteRuns) {
  auto sql = open();
  for (const char* key : {"a", "b"}) {
    std::string built = std::string(insert, 0, 30) + std::string(insert + 30);
    sql->defer(built, {std::string(key), std::int64_t{1}});
    built.assign(built.size(), '!');
  }
  sql->flush();
  EXPECT_THAT(rows(), ElementsAre("a=1", "b=1"));
}

TEST_F(WriteBehindTest, AFailedStatementIsLoggedAndTheRestOfItsBatchIsCommitted) {
  auto sql = open();
  log::Capture capture;
  sql->defer(insert, {std::string("a"), std::int64_t{1}});
  sql->defer("INSERT INTO missing(k) VALUES (?1)", {std::string("x")});
  sql->defer(insert, {std::string("b"), std::int64_t{2}});
  sql->flush();
  EXPECT_TRUE(capture.contains(log::Level::Error, "ledger: no such table: missing"));
  EXPECT_FALSE(sql->behind());
  EXPECT_THAT(rows(), ElementsAre("a=1", "b=2"));
}

// Each thread queues a row and flushes, then looks for its row from another
// connection. A flush that finds its rows taken by another thread's flush
// must still wait for that commit.
TEST_F(WriteBehindTest, AFlushReturnsOnlyOnceItsWritesAreCommittedWhoeverRunsThem) {
  auto sql = open();
  constexpr int threads = 4;
  constexpr int rounds = 500;
  std::atomic<int> missing{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto reader = sqlite::Connection::open(db);
      if (!reader || !reader->busy_timeout(5000)) {
        missing += rounds;
        return;
      }
      for (int i = 0; i < rounds; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        sql->defer(insert, {key, std::int64_t{i}});
        sql->flush();
        auto q = reader->prepare("SELECT count(*) FROM t WHERE k = ?1");
        if (!q || !q->bind(1, key)) {
          ++missing;
          continue;
        }
        auto row = q->step();
        if (!row || !*row || q->int64(0).value_or(0) != 1) ++missing;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(sql_rows(db, "SELECT count(*) FROM t"), std::vector<std::string>{std::to_string(threads * rounds)});
}

// Commits that fill the log do not copy it into the database themselves
// (that syncs the file, which a busy disk can make take long): the writing
// thread does, after them. Here it is held in a flush that waits for the
// connection the test holds, so the log must still be whole when the
// commits return; it reaches the database once the connection is free.
TEST_F(WriteBehindTest, ACommitThatFillsTheLogLeavesTheCheckpointToTheWritingThread) {
  auto sql = open();
  const auto file_size = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(db, ec);
    return ec ? 0 : size;
  };
  {
    auto held = sql->use();
    sql->defer(insert, {std::string("queued"), std::int64_t{0}});
    sql->kick();
    const auto before = file_size();
    // 1 MiB a commit: some 256 pages of 4 KiB each, 1,280 in all, past the
    // 1,000 pages a checkpoint waits for.
    const sqlite::Value big[] = {sqlite::Blob(1 << 20, 0x5a)};
    ASSERT_TRUE(held->batch("CREATE TABLE IF NOT EXISTS blobs(b BLOB)").has_value());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(held->execute("INSERT INTO blobs(b) VALUES (?1)", big).has_value());
    EXPECT_EQ(file_size(), before) << "a commit copied the log into the database";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (file_size() < (5u << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(file_size(), 5u << 20) << "the log was never copied into the database";
  EXPECT_THAT(rows(), ElementsAre("queued=0"));
}
