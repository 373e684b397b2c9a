#pragma once
// The deletion flush task: hands the queued folder deletions to the engine
// once deletes through the mount have gone quiet.

#include <memory>

#include "korvel_core/async/runtime.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_linux::adapter {

struct SharedDeletes;

// Starts the task on the runtime, detached. It looks every `quiet_period`,
// holds the engine only while it works, and ends at its first look after
// the engine has gone, leaving the queue file as it is.
void spawn_flush_task(const korvel_core::async::runtime::Handle& runtime,
                      std::weak_ptr<korvel_core::engine::Engine> engine, std::shared_ptr<SharedDeletes> deletes);

}  // namespace korvel_linux::adapter
