// The engine's maintenance operations.

#include "korvel_core/engine/system.hpp"

#include "korvel_core/engine/engine.hpp"

namespace korvel_core::engine::system {

// Waits for the scheduler to flush pending work, capped by flush_limit.
runtime::Task<void> System::flush() const { return engine_->scheduler().flush(flush_limit); }

// Empties the state's journal and ledger.
void System::reset() const { engine_->state()->reset(); }

}  // namespace korvel_core::engine::system
