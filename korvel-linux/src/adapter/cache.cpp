// The adapter's view of the server's version of a path.

#include "korvel_linux/adapter/cache.hpp"

#include "korvel_linux/adapter/adapter.hpp"

namespace korvel_linux::adapter::cache {

std::optional<korvel_core::model::Observation> Cache::remote(const korvel_core::path::RelPath& path) const {
  auto found = adapter_->entry(path);
  // A listing that failed tells nothing of the server's version.
  if (!found || !*found) return std::nullopt;
  return korvel_core::model::Observation::of(**found);
}

}  // namespace korvel_linux::adapter::cache
