// The pin attribute over the engine's cache control.

#include "korvel_linux/adapter/pins.hpp"

#include "korvel_core/engine/cache.hpp"

namespace korvel_linux::adapter::pins {

bool EnginePins::pinned(const RelPath& path) const { return korvel_core::engine::cache::Cache(engine_).pinned(path); }

void EnginePins::pin(const RelPath& path) const { korvel_core::engine::cache::Cache(engine_).pin(path); }

void EnginePins::unpin(const RelPath& path) const { korvel_core::engine::cache::Cache(engine_).unpin(path); }

}  // namespace korvel_linux::adapter::pins
