#pragma once
// The pin sweep: walks every pinned tree on the server and downloads each
// file whose cache copy is missing or out of date, a few at a time. The
// scheduler starts one sweep per sweep request (`Engine::sweep_pins`).

#include <cstddef>
#include <memory>
#include <vector>

#include "korvel_core/engine/runtime.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::sweep {

using model::Observation;
using path::RelPath;

// Downloads of one pinned tree running at once.
inline constexpr std::size_t parallel = 6;

// Walks the tree of one pin, then fetches what it found stale; logs
// "pin {}: {} of {} fetched". A pin the server cannot list as a folder is
// hydrated as a single file.
runtime::Task<void> hydrate_subtree(std::shared_ptr<Engine> engine, RelPath pin);
// Downloads one file of a pinned tree with the observation from its
// listing; false at once when the path is no longer pinned, false (logged
// at debug level) when the download fails.
runtime::Task<bool> hydrate_pinned_file(std::shared_ptr<Engine> engine, RelPath path, Observation seen);
// The paths at or under `rel` whose downloads a sweep is waiting for now.
std::vector<RelPath> downloads_at_or_under(const Engine& engine, const RelPath& rel);

}  // namespace korvel_core::engine::sweep
