// The replay of one journal plan against the server: saves go to the upload
// module; moves and removals are played here.

#include <variant>

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/upload.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::play";

namespace outcome = play::outcome;
using remote::error::NotFound;

runtime::Task<play::Outcome> replay_move(std::shared_ptr<Engine> engine, model::plan::Move move) {
  if (engine->is_frozen(move.from) || engine->is_frozen(move.to)) co_return outcome::Deferred{};
  const auto& remote = *engine->remote();
  auto info = co_await remote.stat(move.from.as_file());
  if (!info) {
    if (info.error().is<NotFound>()) co_return engine->move_lost(move.to, std::nullopt);
    co_return outcome::Failed{IoError(std::move(info).error())};
  }
  // Changed on the server since the move was planned: not ours to move.
  if (auto found = Observation::of(*info); found != move.seen) co_return engine->move_lost(move.to, found);
  auto moved = co_await remote.mv(move.from.as_file(), move.to.as_file());
  if (moved) co_return outcome::Moved{};
  if (moved.error().is<NotFound>()) co_return engine->move_lost(move.to, std::nullopt);
  co_return outcome::Failed{IoError(std::move(moved).error())};
}

// Whether the target is missing on the server; any answer, or any failure
// but not-found, says it may still be there.
runtime::Task<bool> gone(const remote::Remote& remote, const RelPath& path, bool dir) {
  if (dir) {
    auto listed = co_await remote.ls(path.as_dir());
    co_return !listed && listed.error().is<NotFound>();
  }
  auto info = co_await remote.stat(path.as_file());
  co_return !info && info.error().is<NotFound>();
}

runtime::Task<play::Outcome> replay_remove(std::shared_ptr<Engine> engine, model::plan::Remove remove) {
  if (engine->is_frozen(remove.path)) co_return outcome::Deferred{};
  const auto& remote = *engine->remote();
  const std::string target = remove.dir ? remove.path.as_dir() : remove.path.as_file();
  auto removed = co_await remote.rm(target);
  if (removed || removed.error().is<NotFound>()) co_return outcome::Removed{};
  if (co_await gone(remote, remove.path, remove.dir)) {
    KLOG_DEBUG("rm {} failed ({}) but the target is gone", target, removed.error());
    co_return outcome::Removed{};
  }
  co_return outcome::Failed{IoError(std::move(removed).error())};
}

}  // namespace

runtime::Task<play::Outcome> Engine::replay(std::shared_ptr<Engine> engine, Plan plan, Seq) {
  if (auto* save = std::get_if<model::plan::Save>(&plan.v))
    co_return co_await upload::replay_save(std::move(engine), save->known, save->path, save->base);
  if (auto* move = std::get_if<model::plan::Move>(&plan.v))
    co_return co_await replay_move(std::move(engine), std::move(*move));
  co_return co_await replay_remove(std::move(engine), std::get<model::plan::Remove>(std::move(plan.v)));
}

}  // namespace korvel_core::engine
