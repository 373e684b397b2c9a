// The replay of one journal plan against the server: saves go to the upload
// module; moves and removals are played here.

#include <filesystem>
#include <set>
#include <system_error>
#include <variant>

#include "engine/async_names.hpp"
#include "engine/notices.hpp"
#include "engine/play/play.hpp"
#include "engine/state/state.hpp"
#include "engine/upload/upload.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/remote.hpp"
#include "engine/upload/same_content.hpp"

namespace korvel_core::engine {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::play";

namespace outcome = play::outcome;
using remote::error::NotFound;

// The version of the server's file this run last saw at `path`: the one a
// local removal or a move over it means to replace.
std::optional<Observation> known_version(Engine& engine, const RelPath& path) {
  auto guard = engine.ledger();
  const auto& seen = guard->ledger.observations;
  if (auto it = seen.find(path); it != seen.end()) return it->second;
  return std::nullopt;
}

// The source is gone from the server. A run stopped before the answer of its
// own move came can have left it done: the destination then holds the very
// version that was moved (a move keeps time and size). Else the move is lost.
runtime::Task<play::Outcome> source_gone(std::shared_ptr<Engine> engine, const model::plan::Move& move) {
  auto there = co_await engine->remote()->stat(move.to.as_file());
  if (there && !there->is_dir && Observation::of(*there) == move.seen) {
    KLOG_INFO("{} -> {} was done already", move.from, move.to);
    engine->local().removed(move.from);
    engine->local().settled(move.to, std::nullopt);
    co_return outcome::Moved{move.seen};
  }
  co_return engine->move_lost(move.to, std::nullopt);
}

runtime::Task<play::Outcome> replay_move(std::shared_ptr<Engine> engine, model::plan::Move move) {
  if (engine->is_frozen(move.from) || engine->is_frozen(move.to)) co_return outcome::Deferred{};
  const auto& remote = *engine->remote();
  auto info = co_await remote.stat(move.from.as_file());
  if (!info) {
    if (info.error().is<NotFound>()) co_return co_await source_gone(engine, move);
    co_return outcome::Failed{IoError(std::move(info).error())};
  }
  // Changed on the server since the move was planned: not ours to move,
  // unless the change is an upload of ours that settled after the plan was
  // made (the ledger knows its version) or whose answer was lost. Someone
  // else's reported change counts even when it matches, unless the server
  // still holds the last upload we sent (see `which_sent`).
  if (auto found = Observation::of(*info); found != move.seen) {
    const bool doubted = engine->notices().doubted(move.from);
    const auto known = doubted ? std::nullopt : known_version(*engine, move.from);
    bool ours = known && *known == found;
    if (!ours) {
      auto sent =
          co_await upload::sent_from_here(engine, move.from, *info, std::nullopt, upload::which_sent(doubted));
      if (!sent) co_return outcome::Failed{std::move(sent).error()};
      ours = *sent;
    }
    if (!ours) {
      // What was compared, for the conflict this makes: a version of our own
      // taken for someone else's shows here as a matching size.
      KLOG_WARN("mv {}: the server holds {} bytes of time {}, not the moved {} bytes of time {}", move.from,
                found.size, found.time, move.seen.size, move.seen.time);
      co_return engine->move_lost(move.to, found);
    }
    move.seen = found;
  }
  // A move replaces whatever the server holds at the destination; only the
  // version the user saw there may go. A newer one stays, and the moved
  // content goes up under the destination's name to meet it as a conflict.
  const auto since = engine->notices().mark();
  if (auto there = co_await remote.stat(move.to.as_file())) {
    const auto known = known_version(*engine, move.to);
    const bool doubted = engine->notices().doubted(move.to);
    bool newer = !there->is_dir && (!known || Observation::of(*there) != *known || doubted);
    if (newer) {
      auto ours =
          co_await upload::sent_from_here(engine, move.to, *there, std::nullopt, upload::which_sent(doubted));
      if (!ours) co_return outcome::Failed{std::move(ours).error()};
      newer = !*ours;
    }
    if (newer) {
      // The server cannot be asked to refuse a version it got in the same
      // second with the same size, so the moved content does not go up under
      // the destination's name at all: it becomes a conflicted copy here,
      // and the destination shows the server's version.
      RelPath copy = co_await upload::conflict_target(engine, move.to);
      KLOG_WARN("conflict on {}: moved over a newer version, keeping it as {}", move.to, copy);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(engine->local().cache_root() / move.to.str(), ec)) {
        // Nothing cached to send: the server moves the file there itself.
        engine->notices().expect(move.from);
        engine->notices().expect(copy);
        auto aside = co_await remote.mv(move.from.as_file(), copy.as_file());
        if (!aside && refused(aside.error())) {
          engine->notices().withdraw(move.from);
          engine->notices().withdraw(copy);
        }
        if (!aside) co_return outcome::Failed{IoError(std::move(aside).error())};
        engine->notices().settle(move.to, since);
        co_return outcome::MoveLost{std::nullopt, std::nullopt, true, false};
      }
      if (auto kept = engine->local().relocate(move.to, copy); !kept) co_return outcome::Failed{std::move(kept).error()};
      auto lost = engine->move_lost(copy, Observation::of(*info));
      auto& moved_over = std::get<outcome::MoveLost>(lost.v);
      moved_over.conflict = true;
      moved_over.drop_source = moved_over.rewrite.has_value();
      // Only now: a try that failed on the way must meet the doubt again.
      engine->notices().settle(move.to, since);
      co_return lost;
    }
  } else if (!there.error().is<NotFound>()) {
    co_return outcome::Failed{IoError(std::move(there).error())};
  }
  engine->notices().expect(move.from);
  engine->notices().expect(move.to);
  auto moved = co_await remote.mv(move.from.as_file(), move.to.as_file());
  if (!moved && refused(moved.error())) {
    engine->notices().withdraw(move.from);
    engine->notices().withdraw(move.to);
  }
  if (moved) {
    // A listing fetched while the move was pending shows the old names; the
    // pending move hid that until now.
    engine->local().removed(move.from);
    engine->local().settled(move.to, std::nullopt);
    engine->notices().settle(move.to, since);
    co_return outcome::Moved{move.seen};
  }
  if (moved.error().is<NotFound>()) co_return co_await source_gone(engine, move);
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

// What a folder holds on the server, all the way down: its folders, and its
// files split by whether this run saw them as they are now (the ledger holds
// their version and no report has called it into doubt since).
struct Below {
  std::vector<RelPath> folders;
  std::vector<RelPath> seen;
  std::vector<RelPath> unseen;
};

runtime::Task<Expected<Below, remote::error::Error>> walk_below(std::shared_ptr<Engine> engine, RelPath dir) {
  const auto& remote = *engine->remote();
  Below out;
  std::vector<RelPath> stack{dir};
  while (!stack.empty()) {
    RelPath folder = std::move(stack.back());
    stack.pop_back();
    auto listed = co_await remote.ls(folder.as_dir());
    if (!listed) {
      // One below the top went meanwhile: nothing of it to keep.
      if (folder != dir && listed.error().is<NotFound>()) continue;
      co_return unexpected(std::move(listed).error());
    }
    for (auto& entry : remote::names::children(std::move(*listed), folder.as_dir())) {
      RelPath path = folder.join(entry.name);
      if (entry.is_dir) {
        out.folders.push_back(path);
        stack.push_back(std::move(path));
        continue;
      }
      const auto known = known_version(*engine, path);
      const bool seen = known && Observation::of(entry) == *known && !engine->notices().doubted(path);
      (seen ? out.seen : out.unseen).push_back(std::move(path));
    }
  }
  co_return out;
}

// Removes `path` on the server (a folder with everything in it): done when
// it is gone, whoever took it.
runtime::Task<Expected<void, IoError>> remove_on_server(std::shared_ptr<Engine> engine, RelPath path, bool dir) {
  const auto& remote = *engine->remote();
  const std::string target = dir ? path.as_dir() : path.as_file();
  engine->notices().expect(path);
  auto removed = co_await remote.rm(target);
  if (!removed && refused(removed.error())) engine->notices().withdraw(path);
  if (removed || removed.error().is<NotFound>()) co_return Expected<void, IoError>();
  if (co_await gone(remote, path, dir)) {
    KLOG_DEBUG("rm {} failed ({}) but the target is gone", target, removed.error());
    co_return Expected<void, IoError>();
  }
  co_return unexpected(IoError(std::move(removed).error()));
}

// A folder's removal on the server takes everything below it, and only what
// the user removed here may go: what this run saw. A file another client
// made or changed since was never seen removed; it stays, and the folders
// it lies in with it, while everything else goes: each file seen, and each
// folder with nothing unseen in it, whole.
runtime::Task<play::Outcome> replay_remove_dir(std::shared_ptr<Engine> engine, RelPath dir) {
  auto below = co_await walk_below(engine, dir);
  if (!below) {
    // Another client has put a file where the folder was: the folder is
    // gone, as the removal wanted, and the file is not this removal's to
    // take. It shows again rather than stay hidden.
    if (auto there = co_await engine->remote()->stat(dir.as_file()); there && !there->is_dir) {
      KLOG_INFO("rmdir {}/: the server holds a file there now, which stays", dir);
      engine->local().settled(dir, std::nullopt);
      co_return outcome::Removed{};
    }
    if (below.error().is<NotFound>()) co_return outcome::Removed{};
    co_return outcome::Failed{IoError(std::move(below).error())};
  }
  // The folders that must stay: those holding an unseen file.
  std::set<RelPath> kept;
  for (const RelPath& file : below->unseen) {
    KLOG_WARN("rmdir {}/: {} changed or appeared on the server since it was seen here, it stays", dir, file);
    for (RelPath up = file.parent_or_root(); up != dir && kept.insert(up).second;) up = up.parent_or_root();
  }
  std::vector<std::pair<RelPath, bool>> doomed;
  if (below->unseen.empty()) {
    doomed.emplace_back(dir, true);
  } else {
    auto in_kept = [&](const RelPath& p) { return p.parent_or_root() == dir || kept.contains(p.parent_or_root()); };
    for (const RelPath& folder : below->folders)
      if (in_kept(folder) && !kept.contains(folder)) doomed.emplace_back(folder, true);
    for (const RelPath& file : below->seen)
      if (in_kept(file)) doomed.emplace_back(file, false);
  }
  for (auto& [path, is_dir] : doomed) {
    auto removed = co_await remove_on_server(engine, path, is_dir);
    if (!removed) co_return outcome::Failed{std::move(removed).error()};
  }
  if (below->unseen.empty()) {
    // A listing fetched while the removal was pending still shows the
    // folder; the pending removal hid that until now.
    engine->local().removed(dir);
    co_return outcome::Removed{};
  }
  // What stays is the server's again: the folders removed here that hold
  // it, and the folder itself, show again rather than stay hidden as
  // removed.
  for (const RelPath& path : below->unseen) engine->local().settled(path, std::nullopt);
  for (const RelPath& folder : kept) engine->local().settled(folder, std::nullopt);
  engine->local().settled(dir, std::nullopt);
  co_return outcome::Removed{.kept = true};
}

runtime::Task<play::Outcome> replay_remove(std::shared_ptr<Engine> engine, model::plan::Remove remove) {
  if (engine->is_frozen(remove.path)) co_return outcome::Deferred{};
  if (remove.dir) co_return co_await replay_remove_dir(std::move(engine), std::move(remove.path));
  const auto& remote = *engine->remote();
  const std::string target = remove.path.as_file();
  // Only the version the user removed may go: a newer one on the server
  // was never seen here.
  const auto known = known_version(*engine, remove.path);
  const auto since = engine->notices().mark();
  auto info = co_await remote.stat(target);
  if (!info) {
    if (info.error().is<NotFound>()) co_return outcome::Removed{};
    co_return outcome::Failed{IoError(std::move(info).error())};
  }
  // Another client has made a folder of this name since the file was seen
  // here: the file is gone, as the removal wanted, and the folder is not
  // this removal's to take. It shows again rather than stay hidden.
  if (info->is_dir) {
    KLOG_INFO("rm {}: the server holds a folder there now, which stays", remove.path);
    engine->local().settled(remove.path, std::nullopt);
    co_return outcome::Removed{};
  }
  // A reported change of the same second and size still counts.
  const bool doubted = engine->notices().doubted(remove.path);
  bool newer = known && (Observation::of(*info) != *known || doubted);
  if (newer) {
    auto ours =
        co_await upload::sent_from_here(engine, remove.path, *info, std::nullopt, upload::which_sent(doubted));
    if (!ours) co_return outcome::Failed{std::move(ours).error()};
    newer = !*ours;
  }
  if (newer) {
    engine->notices().settle(remove.path, since);
    engine->local().settled(remove.path, std::nullopt);
    co_return outcome::Spared{Observation::of(*info)};
  }
  auto removed = co_await remove_on_server(engine, remove.path, false);
  if (!removed) co_return outcome::Failed{std::move(removed).error()};
  engine->notices().settle(remove.path, since);
  // A listing fetched while the removal was pending still shows the path;
  // the pending removal hid that until now.
  engine->local().removed(remove.path);
  co_return outcome::Removed{};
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
