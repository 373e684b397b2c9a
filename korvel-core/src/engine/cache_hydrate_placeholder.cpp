// Stands in for the hydration of a cache copy until the download side of
// the engine is built: every hydration fails the way a failed download
// does, so the pin sweep counts nothing as fetched.

#include <cerrno>

#include "korvel_core/engine/cache.hpp"

namespace korvel_core::engine::cache {

runtime::Task<Expected<Observation, IoError>> Cache::hydrate_observed(RelPath, std::optional<Observation>,
                                                                      std::optional<std::filesystem::path>) const {
  co_return unexpected(IoError::with_text(ENOSYS, "download not available"));
}

}  // namespace korvel_core::engine::cache
