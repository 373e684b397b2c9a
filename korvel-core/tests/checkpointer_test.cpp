// The ledger's checkpoints on a thread of their own: commits checkpoint by
// themselves only once the log has grown to four times the threshold, and
// the log stays bounded while every row stays readable.

#include "korvel_core/engine/checkpointer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/eventually.hpp"
#include "support/sql_rows.hpp"
#include "support/tempdir.hpp"

namespace {

namespace sqlite = korvel_core::engine::sqlite;
namespace fs = std::filesystem;

constexpr std::uintmax_t page = 4096;
// Each commit adds at least one page to the log.
constexpr int commits = 1500;

TEST(Checkpointer, TakesTheCheckpointsOutOfTheCommits) {
  struct Case {
    const char* name;
    int pages;           // the checkpointer's threshold
    bool log_stays_short;  // else it grows past SQLite's own threshold
  };
  for (const Case& c : {Case{"never due", 1'000'000, false}, Case{"due every 20 pages", 20, true}}) {
    SCOPED_TRACE(c.name);
    korvel_test::TempDir dir;
    const fs::path db = dir / "korvel.db";
    auto conn = sqlite::Connection::open(db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t(x BLOB)"));
    auto checkpointer = sqlite::Checkpointer::start(*conn, db, c.pages);
    ASSERT_TRUE(checkpointer);
    for (int i = 0; i < commits; ++i)
      ASSERT_TRUE(conn->execute("INSERT INTO t(x) VALUES (zeroblob(3000))", {}));
    const auto log = fs::file_size(dir / "korvel.db-wal");
    if (c.log_stays_short) {
      // Bounded near four times the threshold, far below SQLite's own.
      EXPECT_LT(log, sqlite::checkpoint_pages * page);
      EXPECT_TRUE(korvel_test::eventually([&] { return (*checkpointer)->completed() > 0; }));
    } else {
      EXPECT_GT(log, sqlite::checkpoint_pages * page);
      EXPECT_EQ((*checkpointer)->completed(), 0);
    }
    EXPECT_EQ(korvel_test::sql_rows(db, "SELECT count(*) FROM t"), std::vector<std::string>{std::to_string(commits)});
    checkpointer->reset();
  }
}

}  // namespace
