// Resetting the sync state (sign-out) while transfers are still running:
// whatever they finish afterwards stays out of the emptied cache folder and
// ledger.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "engine/gates/gates.hpp"
#include "engine/ledger/write_behind.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/system.hpp"
#include "korvel_core/log.hpp"
#include "support/eventually.hpp"
#include "support/pause.hpp"
#include "support/server_engine.hpp"
#include "support/sql_rows.hpp"

namespace {

using namespace korvel_test;
namespace fs = std::filesystem;
namespace op = korvel_core::model::op;
using korvel_core::log::Capture;
using korvel_core::log::Level;

class Reset : public ServerEngineFixture {
 protected:
  // Server threads held at the pause leave it before the server stops.
  ~Reset() override { held.open(); }

  std::vector<std::string> files_in_cache() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "cache"))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir / "cache").string());
    return out;
  }
  // What the ledger holds about files, in memory and in its database.
  void expect_ledger_empty() {
    std::shared_ptr<engine::write_behind::WriteBehind> behind;
    {
      auto s = engine->state();
      EXPECT_TRUE(s->ledger.observations.empty());
      EXPECT_TRUE(s->ledger.pins.empty());
      EXPECT_TRUE(s->journal.plans.empty());
      behind = s->ledger.behind();
    }
    // Writes still queued would reach the file later: they are read too.
    if (behind) behind->flush();
    for (const char* table : {"observations", "signatures", "pins", "journal"})
      EXPECT_EQ(sql_rows(dir / "korvel.db", fmt::format("SELECT * FROM {}", table)), std::vector<std::string>{})
          << table;
  }

  Pause held;
};

// A download decided before the reset never lands after it, wherever the
// reset finds it: a sweep's download in the middle of its body, and an
// application's while the server is still asked which version to fetch
// (before any part file exists).
TEST_F(Reset, ADownloadRunningAcrossAResetLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool sweep;  // else an application's hydrate
  };
  for (const Case& c : {Case{"sweep", true}, Case{"hydrate", false}}) {
    SCOPED_TRACE(c.name);
    held = Pause{};
    spin_served_real();
    put("d/f", std::string(256 * 1024, 'f'));
    Capture log;
    std::future<korvel_core::Expected<void, korvel_core::IoError>> opened;
    if (c.sweep) {
      server->inject("GET", "/api/files/cat", Fault{.pause_after = 1024, .resume = held.hook()});
      engine::cache::Cache(engine).pin(RelPath("d"));
    } else {
      server->inject("HEAD", "/api/files/cat", Fault{.hold = held.hook()});
      opened = std::async(std::launch::async, [&] { return run(engine::cache::Cache(engine).hydrate(RelPath("d/f"))); });
    }
    ASSERT_TRUE(held.wait_reached(1));

    engine::system::System(engine).reset();
    held.open();
    if (c.sweep) {
      std::string counted;
      ASSERT_TRUE(eventually([&] {
        for (const auto& r : log.records())
          if (r.message.starts_with("pin d: ")) counted = r.message;
        return !counted.empty();
      })) << "the sweep never ended";
      EXPECT_EQ(counted, "pin d: 0 of 1 fetched");
    } else {
      EXPECT_FALSE(opened.get());
    }
    // A download started nonetheless would still be registered.
    EXPECT_TRUE(eventually([&] {
      auto& readers = engine->transfers().readers;
      std::lock_guard g(readers.mutex);
      return readers.map.empty();
    }));
    EXPECT_EQ(files_in_cache(), std::vector<std::string>{});
    expect_ledger_empty();

    auto status = engine->scheduler().status();
    engine.reset();
    ASSERT_TRUE(eventually([&] { return status.sender_gone(); }));
    fs::remove_all(dir / "cache");
    fs::remove(dir / "korvel.db");
  }
}

// An upload the server answers after the reset records nothing either: its
// plan is gone, and a plan journaled after the reset is not mistaken for it.
TEST_F(Reset, AnUploadAnsweredAfterAResetRecordsNothing) {
  spin_served_real();
  cache("u", std::string(4096, 'u'));
  server->inject("POST", "/api/files/cat", Fault{.hold = held.hook()});
  Capture log;
  engine->record(op::Write{RelPath("u")});
  auto flushed = std::async(std::launch::async, [&] { return run(engine::system::System(engine).flush()); });
  ASSERT_TRUE(held.wait_reached(1));

  engine::system::System(engine).reset();
  fs::remove(dir / "cache/u");
  held.open();
  EXPECT_TRUE(flushed.get());
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Info, "uploaded u (4096 bytes)"); }));
  // One more round of the scheduler after the upload's end: the flush
  // answers once it has settled every task that ended before.
  engine->record(op::Write{RelPath("later")});
  ASSERT_TRUE(run(engine::system::System(engine).flush()));
  auto s = engine->state();
  EXPECT_FALSE(s->ledger.observations.contains(RelPath("u")));
  EXPECT_FALSE(s->ledger.sign_get(RelPath("u")));
  EXPECT_FALSE(s->ledger.observations.contains(RelPath("later")));
}

}  // namespace
