#pragma once
// The pin sweep: walks every pinned tree on the server and downloads each
// file whose cache copy is missing or out of date, a few at a time. The
// scheduler starts one sweep per sweep request (`Engine::sweep_pins`).

#include <cstddef>
#include <memory>
#include <optional>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine {
class Engine;
}
namespace korvel_core::engine::download {
class Reader;
}

namespace korvel_core::engine::sweep {

using model::Observation;
using path::RelPath;

// Downloads of one pinned tree running at once.
inline constexpr std::size_t parallel = 6;

// Walks the tree of one pin, then fetches what it found stale; logs
// "pin {}: {} of {} fetched". A pin the server cannot list as a folder is
// hydrated as a single file.
async::runtime::Task<void> hydrate_subtree(std::shared_ptr<Engine> engine, RelPath pin);
// Downloads one file of a pinned tree with the observation from its
// listing (none: asked of the server); false at once when the path is no
// longer pinned, false (logged at debug level) when the download fails. A
// download the sweep starts is its own until it ends or an application
// joins it; one already running is joined and stays its starter's.
async::runtime::Task<bool> hydrate_pinned_file(std::shared_ptr<Engine> engine, RelPath path,
                                        std::optional<Observation> seen);
// Cancels the downloads at or under `rel` that are the sweep's own.
void cancel_own_downloads(const Engine& engine, const RelPath& rel);
// An application has joined `reader`: it is no longer the sweep's own, so
// unpinning leaves it running. False when it has already been cancelled,
// and the application needs a download of its own.
bool disown(const Engine& engine, const download::Reader& reader);

}  // namespace korvel_core::engine::sweep
