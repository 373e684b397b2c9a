// The engine's maintenance operations.

#include "korvel_core/engine/system.hpp"

#include <mutex>

#include "engine/async_names.hpp"
#include "engine/gates/gates.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"

namespace korvel_core::engine::system {

runtime::Task<void> System::flush() const { return engine_->scheduler().flush(flush_limit); }

void System::reset() const {
  {
    // Running downloads stop at their next chunk; one that gets further,
    // or was still being started, finds the state's generation changed and
    // leaves neither a copy nor an observation.
    auto& readers = engine_->transfers().readers;
    std::lock_guard g(readers.mutex);
    for (const auto& [path, reader] : readers.map) reader->cancel = true;
  }
  auto s = engine_->state();
  s->reset();
  // No folder move is waiting any more: its row went with the journal.
  engine_->unsettled_moves({});
}

}  // namespace korvel_core::engine::system
