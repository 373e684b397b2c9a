#pragma once
// The bodies of the tasks the scheduler starts: the replay of one plan, one
// download, one pin sweep. The scheduler reaches them only through this
// interface, so tests can run its loop with scripted work. Each call gets a
// strong reference to the engine, which keeps the engine alive while the
// task runs.

#include <memory>

#include "engine/ledger/ledger.hpp"
#include "engine/play/play.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/scheduler.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::work {

class Work {
 public:
  virtual ~Work() = default;
  // Replays one plan against the server; every replay ends with an outcome.
  virtual async::runtime::Task<play::Outcome> replay(std::shared_ptr<Engine> engine, model::Plan plan,
                                              ledger::Seq seq) = 0;
  // Fills the part file of one download and reports through its progress.
  virtual async::runtime::Task<void> stream(std::shared_ptr<Engine> engine, scheduler::Stream request) = 0;
  // Brings the pinned files up to date.
  virtual async::runtime::Task<void> sweep(std::shared_ptr<Engine> engine) = 0;
};

// The engine's own bodies: `Engine::replay`, `Engine::stream` and
// `Engine::sweep_pins`.
std::unique_ptr<Work> engine_work();

}  // namespace korvel_core::engine::work
