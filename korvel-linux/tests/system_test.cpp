// The adapter's maintenance at disconnect: vacuum at sign-out forgets every
// local thing and lets nothing queued before it come back; flush hands the
// queued folder deletions to the engine and waits for the journal.

#include "korvel_linux/adapter/system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "engine/state/state.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "support/adapter_fixture.hpp"
#include "support/eventually.hpp"
#include "support/privileges.hpp"

namespace korvel_test {
namespace {

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
namespace log = korvel_core::log;
namespace model = korvel_core::model;
using korvel_core::path::RelPath;
using korvel_linux::adapter::system::System;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::size_t count(const log::Capture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) n += r.message == message;
  return n;
}

class SystemTest : public AdapterFixture {
 protected:
  void queue_deletion(const std::string& dir) {
    auto& deletes = *adapter->deletes();
    auto guard = deletes.lock->lock();
    ASSERT_TRUE(deletes.queue.push(RelPath(dir)));
    deletes.queue.touch();
  }
  void flush(std::chrono::steady_clock::duration limit) {
    auto ran = async::runtime::block_on(rt.handle(), System(adapter).flush(limit));
    ASSERT_TRUE(ran) << ran.error().to_string();
  }
  std::size_t journal_size() { return adapter->engine()->pending(); }
};

TEST_F(SystemTest, VacuumForgetsEverythingLocal) {
  manual = std::make_shared<async::clock::ManualClock>();  // nothing is uploaded meanwhile
  put("docs/a.txt", "a");
  put("docs/b.txt", "b");
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  for (const char* rel : {"docs/a.txt", "docs/b.txt"}) {
    ASSERT_TRUE(async::runtime::block_on(rt.handle(), engine::cache::Cache(adapter->engine()).hydrate(RelPath(rel))));
  }
  // A pin as the ledger keeps it; pinning through the cache would start a
  // sweep whose downloads could still be running when the vacuum starts.
  adapter->engine()->state()->ledger.pin_set(RelPath("docs/b.txt"));
  write_file(cache_path("docs/new.txt"), "unsent");
  adapter->engine()->record(model::op::Create{RelPath("docs/new.txt")});
  ASSERT_EQ(adapter->xattr().set(RelPath("docs/a.txt"), "user.comment", "private", 0), 0);
  queue_deletion("gone");
  ASSERT_TRUE(stdfs::exists(data_path() / "xattr.json"));
  ASSERT_TRUE(stdfs::exists(data_path() / "rmdir.json"));

  log::Capture capture;
  auto vacuumed = System(adapter).vacuum();
  ASSERT_TRUE(vacuumed) << vacuumed.error().to_string();

  EXPECT_EQ(adapter->tree().listings().size(), 0u);
  EXPECT_EQ(journal_size(), 0u);
  EXPECT_FALSE(engine::cache::Cache(adapter->engine()).pinned(RelPath("docs/b.txt")));
  {
    auto state = adapter->engine()->state();
    EXPECT_TRUE(state->ledger.observations.empty());
    EXPECT_TRUE(state->ledger.local_only.empty());
  }
  EXPECT_TRUE(stdfs::is_directory(cache_path("")));
  EXPECT_TRUE(stdfs::is_empty(cache_path("")));
  EXPECT_FALSE(stdfs::exists(data_path() / "xattr.json"));
  EXPECT_FALSE(stdfs::exists(data_path() / "rmdir.json"));

  // What was queued or set before does not come back: the queue is never
  // journaled, and neither store writes its file again.
  manual->advance(1s);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(count(capture, "journaled rmdir gone/"), 0u);
  EXPECT_EQ(journal_size(), 0u);
  adapter->xattr().set(RelPath("docs/a.txt"), "user.other", "x", 0);
  EXPECT_FALSE(stdfs::exists(data_path() / "xattr.json"));
  EXPECT_FALSE(stdfs::exists(data_path() / "rmdir.json"));

  // The next listing asks the server again.
  const auto asked = requests("GET", "/api/files/ls");
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  EXPECT_EQ(requests("GET", "/api/files/ls"), asked + 1);
}

TEST_F(SystemTest, VacuumWithoutStateFilesSucceeds) {
  start();
  ASSERT_FALSE(stdfs::exists(data_path() / "xattr.json"));
  ASSERT_FALSE(stdfs::exists(data_path() / "rmdir.json"));
  auto vacuumed = System(adapter).vacuum();
  EXPECT_TRUE(vacuumed) << vacuumed.error().to_string();
}

TEST_F(SystemTest, VacuumStopsAtAFailedPruneAndKeepsTheStateFiles) {
  manual = std::make_shared<async::clock::ManualClock>();
  start();
  ASSERT_EQ(adapter->xattr().set(RelPath("a"), "user.comment", "x", 0), 0);
  queue_deletion("gone");
  // A copy this thread, without root's override, may not remove.
  stdfs::create_directories(cache_path("locked"));
  write_file(cache_path("locked/f"), "x");
  ::chmod(cache_path("locked").c_str(), 0555);

  korvel_core::Expected<void, korvel_core::IoError> vacuumed;
  {
    WithoutPrivileges unprivileged;
    vacuumed = System(adapter).vacuum();
  }
  ::chmod(cache_path("locked").c_str(), 0755);
  ASSERT_FALSE(vacuumed);
  EXPECT_EQ(vacuumed.error().code(), EACCES);
  EXPECT_TRUE(stdfs::exists(data_path() / "xattr.json"));
  EXPECT_TRUE(stdfs::exists(data_path() / "rmdir.json"));
}

TEST_F(SystemTest, FlushJournalsTheQueueThenWaitsForTheServerToCatchUp) {
  manual = std::make_shared<async::clock::ManualClock>();  // the flush task never finds quiet
  put("old/x", "1");
  put("keep/y", "2");
  start();
  ASSERT_TRUE(fs().ls(RelPath("old")));  // seen here: the removal is meant for what it holds
  queue_deletion("old");

  log::Capture capture;
  flush(30s);
  EXPECT_EQ(count(capture, "journaled rmdir old/"), 1u);
  EXPECT_EQ(read_file(data_path() / "rmdir.json"), "[]");
  // The wait ended with the journal replayed on the server.
  EXPECT_FALSE(stdfs::exists(server_path("old")));
  EXPECT_TRUE(stdfs::exists(server_path("keep/y")));
  EXPECT_EQ(journal_size(), 0u);
}

TEST_F(SystemTest, FlushGivesUpWaitingAtItsLimit) {
  manual = std::make_shared<async::clock::ManualClock>();
  put("old/x", "1");
  start();
  ASSERT_TRUE(fs().ls(RelPath("old")));  // seen here: the removal is meant for what it holds
  queue_deletion("old");
  Fault stall;
  stall.stall = true;
  server->inject("POST", "/api/files/rm", stall);

  auto flushed = std::async(std::launch::async, [this] { flush(500ms); });
  // Without the limit the wait would last as long as the stalled removal.
  ASSERT_EQ(flushed.wait_for(60s), std::future_status::ready);
  flushed.get();
  EXPECT_EQ(read_file(data_path() / "rmdir.json"), "[]");
  EXPECT_TRUE(stdfs::exists(server_path("old/x")));
  EXPECT_TRUE(eventually([&] { return requests("POST", "/api/files/rm") == 1; }));
  server->stop();  // ends the stalled request, and with it the replay
}

// A change the server refuses at every try keeps the flush waiting to its
// limit; it stays for later, and the log names it. A flush that empties the
// journal names nothing.
TEST_F(SystemTest, FlushNamesWhatItLeavesUnsent) {
  manual = std::make_shared<async::clock::ManualClock>();  // no retry falls due meanwhile
  put("d/refused", "r");
  put("d/removed", "x");
  start();
  ASSERT_TRUE(fs().ls(RelPath("d")));  // seen here: a removal here is meant for them
  // More refusals than the flush makes tries.
  for (int i = 0; i < 3; ++i) server->inject("POST", "/api/files/rm", Fault{.status = 500});
  adapter->engine()->record(model::op::Remove{RelPath("d/refused")});

  log::Capture capture;
  flush(500ms);
  EXPECT_TRUE(stdfs::exists(server_path("d/refused")));
  EXPECT_EQ(journal_size(), 1u);
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "1 local changes are not on the server yet: 1 pending plans, none retired: [remove d/refused]"))
      << [&] {
           std::string all;
           for (const auto& r : capture.records()) all += r.message + "\n";
           return all;
         }();

  server->clear_faults();
  manual->advance(11s);  // past the retry's wait, short of a stall
  adapter->engine()->record(model::op::Remove{RelPath("d/removed")});
  log::Capture after;
  flush(30s);
  EXPECT_FALSE(stdfs::exists(server_path("d/refused")));
  EXPECT_FALSE(stdfs::exists(server_path("d/removed")));
  for (const auto& r : after.records()) EXPECT_GT(r.level, log::Level::Warn) << r.message;
}

TEST_F(SystemTest, FlushOfAnEmptyQueueWritesNothing) {
  manual = std::make_shared<async::clock::ManualClock>();
  start();
  flush(30s);
  EXPECT_FALSE(stdfs::exists(data_path() / "rmdir.json"));
}

TEST_F(SystemTest, FailedQueueWriteIsLoggedAndTheSchedulerStillFlushes) {
  manual = std::make_shared<async::clock::ManualClock>();
  put("old/x", "1");
  start();
  ASSERT_TRUE(fs().ls(RelPath("old")));  // seen here: the removal is meant for what it holds
  queue_deletion("old");
  // The queue file's place is taken by a folder that no file can replace.
  stdfs::remove(data_path() / "rmdir.json");
  stdfs::create_directories(data_path() / "rmdir.json" / "in-the-way");

  log::Capture capture;
  flush(30s);
  bool logged = false;
  for (const auto& r : capture.records()) {
    logged |= r.level == log::Level::Error && r.target == "korvel_linux::adapter::system" &&
              r.message.starts_with("flush directory deletes: ");
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(stdfs::exists(server_path("old")));
  // Journaled already; the queue stays for the next flush to retry the write.
  auto guard = adapter->deletes()->lock->lock();
  EXPECT_EQ(adapter->deletes()->queue.dirs(), std::set<RelPath>{RelPath("old")});
}

}  // namespace
}  // namespace korvel_test
