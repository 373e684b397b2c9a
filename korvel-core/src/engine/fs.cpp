// The engine's file operations for the mount.

#include "korvel_core/engine/fs.hpp"

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"

namespace korvel_core::engine::fs {
namespace {
// Deletions from the mount: a file goes through the engine's record as a Remove, which detaches
// its running download and kicks the scheduler; a folder becomes a plan in the state directly.
constexpr std::string_view log_target = "korvel_core::engine::fs";
}  // namespace

void Fs::delete_(const RelPath& rel, bool dir) const {
  if (!dir) {
    engine_->record(model::op::Remove{rel});
    return;
  }
  engine_->state()->plan_delete_dir(rel);
  // This path skips record, which would kick the scheduler itself, so the kick here is what gets
  // the new plan looked at.
  engine_->scheduler().kick();
  KLOG_INFO("journaled rmdir {}/", rel);
}

}  // namespace korvel_core::engine::fs
