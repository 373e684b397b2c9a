#pragma once
// An engine over a temporary folder, a hand-driven clock and scripted task
// bodies, on a runtime of its own. The fixture's end ends parked work,
// drops the engine and waits for its scheduler to end before the runtime
// goes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/scripted_work.hpp"
#include "support/temp_store.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {

class EngineFixture : public ::testing::Test {
 protected:
  ~EngineFixture() override;

  // Starts the engine over `dir` (the cache in "cache", the ledger "korvel.db").
  std::shared_ptr<engine::Engine> spin();
  std::shared_ptr<engine::Engine> spin(std::unique_ptr<TempStore> store);
  // The same, with the engine talking to a server through `remote`.
  std::shared_ptr<engine::Engine> spin(std::unique_ptr<TempStore> store,
                                       std::shared_ptr<const korvel_core::remote::Remote> remote);
  // The same with the engine's own task bodies instead of the scripted ones.
  std::shared_ptr<engine::Engine> spin_real(std::unique_ptr<TempStore> store,
                                            std::shared_ptr<const korvel_core::remote::Remote> remote);

  // Runs the task on the engine's runtime from this (outside) thread.
  template <typename T>
  auto run(async::runtime::Task<T> task) {
    return async::runtime::block_on(rt.handle(), std::move(task));
  }
  // Moves the clock on and wakes the scheduler, as time passing would.
  void advance(std::chrono::milliseconds by);

  TempDir dir;
  async::runtime::Runtime rt{{.workers = 4, .blocking = 2}};
  std::shared_ptr<async::clock::ManualClock> clock = std::make_shared<async::clock::ManualClock>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<StoreCalls> calls;
  std::shared_ptr<engine::Engine> engine;
};

}  // namespace korvel_test
