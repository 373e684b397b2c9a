#pragma once
// Uploads of local saves: the replay of a save plan, as an rdiff delta
// against the content last synchronised when that is smaller, else whole;
// missing parent folders made on demand; a conflicted copy beside a server
// file that changed behind our back, never an overwrite of it (a server file
// that already holds our content is no conflict).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/play/play.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::upload {

using model::Observation;
using path::RelPath;

// Replays one save plan; the path's upload gate is held until the outcome
// is ready. Never fails: every failure is an outcome.
async::runtime::Task<play::Outcome> replay_save(std::shared_ptr<Engine> engine, std::optional<Observation> known,
                                         RelPath path, std::optional<RelPath> base);

// The name of conflicted copy number `attempt` (0 for the first) of `name`,
// made by the machine `device`: "report (conflicted copy from laptop 2).txt".
// A name that would grow past what a folder entry holds loses the end of
// its stem (of the whole name when the extension leaves no room) instead.
std::string conflict_name(std::string_view name, std::string_view device, unsigned attempt);

// The first conflicted copy name beside `path` that neither the server nor
// the cache folder holds yet.
async::runtime::Task<RelPath> conflict_target(std::shared_ptr<Engine> engine, const RelPath& path);

// The device name as it may appear in a file name: "/" and NUL replaced.
std::string device_for_names(std::string_view device);

// Whether a server path can travel as a header value.
bool fits_header(std::string_view text);

}  // namespace korvel_core::engine::upload
