#pragma once
// System: the engine's maintenance operations, called at disconnect and
// before the mount creates or renames into a folder. A small value that
// shares the engine.

#include <chrono>
#include <memory>

#include "korvel_core/async/runtime.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::system {

// How long `flush` waits for the journal to empty.
inline constexpr std::chrono::seconds flush_limit{30};

class System {
 public:
  explicit System(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Pushes all journal work now and waits at most 30 s for the journal to
  // be idle (or the scheduler to end). Callers read the upload status after.
  async::runtime::Task<void> flush() const;
  // Empties the sync state at sign-out: the ledger's tables, the journal in
  // memory and its path sets. Downloads running or starting meanwhile are
  // cancelled and never land; they remove their own part files as they end.
  void reset() const;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace korvel_core::engine::system
