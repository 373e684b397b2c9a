#pragma once
// Cache: the engine's control of the local cache (pins, hydration,
// eviction), called by the mount. A small value that shares the engine; its
// operations arrive with the cache control.

#include <filesystem>
#include <memory>
#include <optional>

#include "korvel_core/engine/runtime.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::cache {

class Cache {
 public:
  explicit Cache(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Makes the cache copy of `rel` current and waits for it: the observation
  // of the local copy (the recorded one after a download). A current copy,
  // one whose newest content is local, and one served because the server
  // cannot be reached need no download. `known`: the server's version when
  // the caller knows it; `base`: a delta base instead of the cache copy.
  runtime::Task<Expected<model::Observation, IoError>> hydrate_observed(
      path::RelPath rel, std::optional<model::Observation> known = std::nullopt,
      std::optional<std::filesystem::path> base = std::nullopt) const;
  // The same, without the observation.
  runtime::Task<Expected<void, IoError>> hydrate(path::RelPath rel,
                                                 std::optional<model::Observation> known = std::nullopt,
                                                 std::optional<std::filesystem::path> base = std::nullopt) const;
  // Starts the download when one is needed and returns without waiting for it.
  runtime::Task<Expected<void, IoError>> prefetch(path::RelPath rel,
                                                  std::optional<model::Observation> known = std::nullopt,
                                                  std::optional<std::filesystem::path> base = std::nullopt) const;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace korvel_core::engine::cache
