#pragma once
// Cache: the adapter's view of what the server last listed for a path, used
// to decide whether a cache copy is current before it is opened or written.

#include <memory>
#include <optional>

#include "korvel_core/model.hpp"
#include "korvel_core/path.hpp"

namespace korvel_linux::adapter {
class Adapter;
}

namespace korvel_linux::adapter::cache {

class Cache {
 public:
  explicit Cache(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

  // The server's version of the path as its parent's merged listing shows
  // it; none when absent or when the listing fails.
  std::optional<korvel_core::model::Observation> remote(const korvel_core::path::RelPath& path) const;

 private:
  std::shared_ptr<Adapter> adapter_;
};

}  // namespace korvel_linux::adapter::cache
