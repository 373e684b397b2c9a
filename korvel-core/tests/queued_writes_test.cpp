// The write-behind queue's packed statements come back as they went in:
// every kind of value, in order, across the blocks the queue grows into.

#include "engine/ledger/queued_writes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace korvel_core::engine;
using queued_writes::QueuedWrites;
using sqlite::Blob;
using sqlite::Value;

namespace {

struct Queued {
  std::string_view sql;
  std::vector<Value> params;
};

std::vector<Queued> drained(const QueuedWrites& q) {
  std::vector<Queued> out;
  q.for_each([&](std::string_view sql, std::span<const Value> params) {
    out.push_back({sql, std::vector<Value>(params.begin(), params.end())});
  });
  return out;
}

}  // namespace

TEST(QueuedWritesTest, EveryKindOfValueComesBackAsQueued) {
  const std::string insert = "INSERT INTO t(a, b, c) VALUES (?1, ?2, ?3)";
  const std::string remove = "DELETE FROM t WHERE a = ?1";
  // Values of every kind, including the ones a reused value slot could get
  // wrong: a shorter text after a longer one, a text after a blob, empty
  // ones, a NUL inside, a blob larger than a block.
  const std::vector<std::vector<Value>> cases = {
      {std::string("dir/a long name that needs the heap.txt"), std::int64_t{100}, std::int64_t{1700000000}},
      {std::string("b"), std::int64_t{-1}, nullptr},
      {std::string(), std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      {Blob{0, 1, 2, 255}, std::string("x\0y", 3), Blob{}},
      {std::string("after a blob"), Blob(3 * 1024 * 1024, 7), std::int64_t{0}},
      {},
      {nullptr},
  };
  QueuedWrites q;
  EXPECT_TRUE(q.empty());
  for (std::size_t i = 0; i < cases.size(); ++i) q.push(i % 2 ? remove : insert, cases[i]);
  EXPECT_EQ(q.size(), cases.size());
  const auto out = drained(q);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The text is the caller's own, not a copy.
    EXPECT_EQ(out[i].sql.data(), (i % 2 ? remove : insert).data());
    EXPECT_EQ(out[i].sql.size(), (i % 2 ? remove : insert).size());
    EXPECT_EQ(out[i].params, cases[i]);
  }
}

// As many statements as a large folder's listing queues: they fill several
// blocks and come back complete and in order.
TEST(QueuedWritesTest, AQueueOverManyBlocksKeepsEveryStatementInOrder) {
  const std::string upsert = "INSERT OR REPLACE INTO observations(path, size, time) VALUES (?1, ?2, ?3)";
  constexpr int count = 100'000;
  QueuedWrites q;
  for (int i = 0; i < count; ++i) {
    const Value params[] = {"big/f" + std::to_string(i) + ".txt", std::int64_t{i}, std::int64_t{-i}};
    q.push(upsert, params);
  }
  EXPECT_EQ(q.size(), static_cast<std::size_t>(count));
  int seen = 0, wrong = 0;
  q.for_each([&](std::string_view sql, std::span<const Value> params) {
    const std::vector<Value> want = {"big/f" + std::to_string(seen) + ".txt", std::int64_t{seen}, std::int64_t{-seen}};
    if (sql != upsert || std::vector<Value>(params.begin(), params.end()) != want) ++wrong;
    ++seen;
  });
  EXPECT_EQ(seen, count);
  EXPECT_EQ(wrong, 0);
}
