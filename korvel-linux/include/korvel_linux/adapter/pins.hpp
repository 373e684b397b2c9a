#pragma once
// EnginePins: the pin attribute's view of the sync engine's pins. Pinning
// records the pin and asks for a sweep that downloads what it covers;
// unpinning removes the copies that nothing else keeps.

#include <memory>

#include "korvel_linux/adapter/xattr.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_linux::adapter::pins {

using korvel_core::path::RelPath;

class EnginePins final : public xattr::Pins {
 public:
  explicit EnginePins(std::shared_ptr<korvel_core::engine::Engine> engine) : engine_(std::move(engine)) {}

  bool pinned(const RelPath& path) const override;
  void pin(const RelPath& path) const override;
  void unpin(const RelPath& path) const override;

 private:
  std::shared_ptr<korvel_core::engine::Engine> engine_;
};

}  // namespace korvel_linux::adapter::pins
