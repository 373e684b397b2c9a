#pragma once
// Fs: the file operations the mount calls on the engine. A small value that
// shares the engine, made on the spot by whoever holds it.

#include <memory>

#include "korvel_core/engine/runtime.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/stream.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::fs {

using path::RelPath;

class Fs {
 public:
  explicit Fs(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Journals the removal of a file, or of a folder with everything under
  // it, and wakes the scheduler. Never waits and never fails.
  void delete_(const RelPath& rel, bool dir) const;

  // The server's preview image of a file, its bytes as sent; empty for a
  // file known to exceed `thumbnail_limit`. Unsupported over SFTP.
  runtime::Task<Expected<remote::stream::Bytes, remote::error::Error>> thumbnail(const RelPath& rel) const;
  static constexpr std::uint64_t thumbnail_limit = 10 * 1024 * 1024;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace korvel_core::engine::fs
