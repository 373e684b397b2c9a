#pragma once
// Cache: the engine's control of the local cache (pins, hydration,
// eviction), called by the mount. A small value that shares the engine.
//
// A cache copy is kept when it is pinned (itself or through a pinned
// folder), when its newest content exists only locally, or when a journal
// plan still names it; everything else may be removed at the next connect.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "korvel_core/engine/runtime.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::cache {

using model::Observation;
using path::RelPath;

class Cache {
 public:
  explicit Cache(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Records the pin and asks for a sweep, which downloads what it covers.
  void pin(const RelPath& rel) const;
  // Removes the pin of exactly this path, stops the sweep's downloads at or
  // under it, and removes the cache copies there that nothing keeps.
  void unpin(const RelPath& rel) const;
  // The path or one of its ancestors is pinned (a pinned root pins the
  // whole tree).
  bool pinned(const RelPath& rel) const;
  // The cache paths that eviction and unpinning leave alone.
  std::vector<std::filesystem::path> keep() const;
  // Prunes the cache folder down to `keep`; after an unreadable ledger the
  // folder is set aside instead; while the ledger file was left unread,
  // nothing is touched.
  Expected<void, IoError> evict(const std::filesystem::path& folder) const;

  // Makes the cache copy current and gives its observation; with `known`
  // the server is not asked for the file's state first.
  runtime::Task<Expected<Observation, IoError>> hydrate_observed(RelPath rel, std::optional<Observation> known,
                                                                 std::optional<std::filesystem::path> base) const;

 private:
  std::shared_ptr<Engine> engine_;
};

// Removes everything under `folder` that neither equals nor lies below a
// path of `keep` (compared component by component), keeping the folders
// that lead to a kept path. The folder itself always stays.
Expected<void, IoError> prune_dir(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& keep);

}  // namespace korvel_core::engine::cache
