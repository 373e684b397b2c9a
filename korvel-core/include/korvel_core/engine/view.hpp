#pragma once
// View: the merged view of pending local work and remote listings through
// which the mount lists folders and decides whether a cached copy is
// current. A small value that shares the engine; its operations arrive with
// the merged view.

#include <memory>

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::view {

class View {
 public:
  explicit View(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace korvel_core::engine::view
