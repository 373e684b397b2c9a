// The engine object's small synchronous operations, which the scheduler,
// the replays, the facades and the mount call.

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "engine/async_names.hpp"
#include "engine/gates/gates.hpp"
#include "engine/notices.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/changes.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"

namespace korvel_core::engine {
namespace {

// The engine object's records go under its lifecycle module.
constexpr std::string_view log_target = "korvel_core::engine::lifecycle";

// Plans named in a stall report; the rest are counted.
constexpr std::size_t stall_sample = 5;

runtime::Task<void> wait_gates(std::vector<gates::Gate> gates) {
  for (const auto& gate : gates) {
    // Taken and let go at once: the upload holding it has ended.
    auto held = co_await gate->async_lock(boost::asio::use_awaitable);
  }
}

}  // namespace

bool Engine::record(Operation op) noexcept {
  {
    // A removal, or a move over the path, ends what the path held: a
    // download of it running now must not land there. Under the state lock,
    // which a download holds to land, so none lands in between.
    std::optional<RelPath> ended;
    if (auto* r = std::get_if<model::op::Remove>(&op.v)) ended = r->path;
    std::optional<std::pair<RelPath, RelPath>> moved;
    if (auto* m = std::get_if<model::op::Move>(&op.v)) {
      ended = m->to;
      moved.emplace(m->from, m->to);
    }
    auto s = state();
    if (!s->record(std::move(op))) return false;
    if (ended) gates::detach(transfers_->readers, *ended);
    // Handles open for writing go with their file: those of a file whose
    // name went write no path any more, those of a moved one write its new
    // path.
    if (ended) s->writers_left(*ended);
    if (moved) s->writers_moved(moved->first, moved->second);
  }
  scheduler_.kick();
  return true;
}

bool Engine::edited(const RelPath& path) noexcept {
  if (state()->journal.written.contains(path)) return true;
  return record(model::op::Write{path});
}

void Engine::rush() noexcept { state()->rush(); }

state::StepResult Engine::step(std::size_t limit, bool forced) noexcept {
  const auto& root = local_->cache_root();
  state::EmptyCopyTest empty_copy = [&root](const RelPath& path) {
    struct ::stat meta {};
    return ::stat((root / path.str()).c_str(), &meta) == 0 && meta.st_size == 0;
  };
  return state()->step(limit, forced, *ignore_, empty_copy);
}

void Engine::heard(const RemoteChanges& changes) noexcept {
  try {
    auto theirs = notices_->heard(changes.reports);
    {
      // Only files this run knows a version of can be mistaken for it.
      auto s = state();
      std::erase_if(theirs, [&](const RelPath& path) { return !s->ledger.observations.contains(path); });
    }
    if (!theirs.empty()) {
      // Why a later save, move or removal of these files may end in a
      // conflicted copy: the log says which change was not ours.
      for (const auto& path : theirs) KLOG_INFO("{}: changed on the server, not from here", path);
      notices_->doubt(theirs);
    }
  } catch (const std::bad_alloc&) {
    KLOG_WARN("change reports dropped: out of memory");
  }
}

bool Engine::settle(Seq seq, play::Outcome outcome) noexcept { return state()->settle(seq, std::move(outcome)); }

std::size_t Engine::pending() noexcept { return state()->journal.plans.size(); }

bool Engine::busy_within(const std::vector<RelPath>& folders) noexcept { return state()->busy_within(folders); }

std::size_t Engine::unsent() noexcept {
  auto s = state();
  return s->journal.plans.size() + s->journal.pending.size();
}

bool Engine::local_only(const RelPath& path) noexcept { return ledger()->ledger.local_only.contains(path); }

std::shared_ptr<download::Reader> Engine::reader(const RelPath& path) {
  auto& readers = transfers_->readers;
  std::lock_guard lock(readers.mutex);
  auto it = readers.map.find(path);
  return it == readers.map.end() ? nullptr : it->second;
}

std::string Engine::stall_report() noexcept {
  std::vector<std::string> items;
  std::size_t total;
  {
    auto s = state();
    items = s->pending_sample(stall_sample);
    total = s->journal.plans.size();
  }
  if (total > items.size()) items.push_back(fmt::format("... {} more", total - items.size()));
  return fmt::format("{} pending plans, none retired: [{}]", total, fmt::join(items, ", "));
}

gates::Frozen Engine::freeze(std::vector<RelPath> paths) { return frozen_->freeze(std::move(paths)); }

bool Engine::is_frozen(const RelPath& path) const { return frozen_->is_frozen(path); }

std::vector<RelPath> Engine::frozen_paths() const { return frozen_->paths(); }

std::shared_ptr<gates::Frozen> Engine::freeze_shared(std::vector<RelPath> paths) {
  // The set goes after the guard, which thaws its paths in it.
  auto held = std::make_shared<std::pair<std::shared_ptr<gates::FrozenSet>, gates::Frozen>>(
      frozen_, frozen_->freeze(std::move(paths)));
  return std::shared_ptr<gates::Frozen>(held, &held->second);
}

void Engine::follow_folder(const RelPath& from, const RelPath& to) const {
  if (on_folder_move_) on_folder_move_(from, to);
}

bool Engine::folder_returned(const RelPath& from, const RelPath& to, const std::function<bool()>& take) const {
  return on_folder_returned_ ? on_folder_returned_(from, to, take) : take();
}

std::vector<std::pair<RelPath, RelPath>> Engine::unsettled_moves() const {
  std::lock_guard lock(moves_mutex_);
  return unsettled_moves_;
}

void Engine::unsettled_moves(std::vector<std::pair<RelPath, RelPath>> moves) {
  std::lock_guard lock(moves_mutex_);
  unsettled_moves_ = std::move(moves);
}

play::Outcome Engine::move_lost(const RelPath& destination, std::optional<Observation> seen) const {
  std::error_code ec;
  std::optional<RelPath> rewrite;
  if (std::filesystem::is_regular_file(local_->cache_root() / destination.str(), ec)) rewrite = destination;
  bool conflict = !rewrite || seen.has_value();
  return play::outcome::MoveLost{std::move(seen), std::move(rewrite), conflict};
}

runtime::Task<void> Engine::wait_uploads(const RelPath& rel, bool subtree) {
  // Collected now, so uploads that start later are not waited for.
  return wait_gates(gates::gates_in_use(transfers_->upload_gates, rel, subtree));
}

}  // namespace korvel_core::engine
