#pragma once
// Cache: the engine's control of the local cache (pins, hydration,
// eviction), called by the mount. A small value that shares the engine; its
// operations arrive with the cache control.

#include <memory>

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::cache {

class Cache {
 public:
  explicit Cache(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace korvel_core::engine::cache
