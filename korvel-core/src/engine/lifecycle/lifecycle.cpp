// The engine's construction and its state lock: `spin_up` builds the engine
// over its store and starts the scheduler; the guard hands out the state.

#include <exception>
#include <utility>

#include "engine/async_names.hpp"
#include "engine/fs/folder_moves.hpp"
#include "engine/gates/gates.hpp"
#include "engine/ledger/write_behind.hpp"
#include "engine/notices.hpp"
#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/config.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"

namespace korvel_core::engine {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::lifecycle";

}  // namespace

StateGuard::StateGuard(std::mutex& mutex, state::State& state)
    : lock_(mutex), state_(&state), exceptions_(std::uncaught_exceptions()) {}

StateGuard::~StateGuard() {
  if (std::uncaught_exceptions() > exceptions_) {
    KLOG_ERROR("the sync state lock was left by a failure; its state cannot be trusted");
    std::terminate();
  }
  // The ledger's writes left behind are committed by its own thread, woken
  // once the lock is let go so that the commit holds up no one.
  auto behind = state_->ledger.behind();
  lock_.unlock();
  if (behind) behind->kick();
}

Options::Options() = default;
Options::~Options() = default;
Options::Options(Options&&) noexcept = default;
Options& Options::operator=(Options&&) noexcept = default;

std::shared_ptr<Engine> Engine::spin_up(runtime::Handle runtime, std::shared_ptr<const remote::Remote> remote,
                                        std::unique_ptr<port::LocalStore> local, Options options) {
  std::filesystem::path ledger = local->ledger_path();
  // The data folder; a bare file name reads the configuration here.
  auto ignore = std::make_unique<const config::Ignore>(config::ignore(ledger.parent_path()));
  auto clock = options.clock ? std::move(options.clock) : clock::steady();
  auto state = state::State::open(ledger, clock);
  // Only files already in the cache need a journal to vouch for them: a new
  // ledger beside an empty cache is an ordinary first start.
  if (state.ledger.created && !cache::holds_files(local->cache_root())) state.ledger.created = false;
  // First the folders: every row of the journal already names where a
  // folder moved, and the file moves below go by those names. A move the
  // last run stored without learning whether the server made it is
  // followed here too, and settled or taken back once the server says.
  std::vector<std::pair<ledger::FolderMove, bool>> unsettled;
  for (auto& move : std::exchange(state.cut_folder_moves, {})) {
    const bool followed = cache::follow_folder_move(local->cache_root(), move.from, move.to, true).has_value();
    if (!move.unsettled) {
      if (followed) state.ledger.folder_moved(move.seq);
      continue;
    }
    if (options.on_folder_move) options.on_folder_move(move.from, move.to);
    state.unsettled_moves.push_back(move);
    unsettled.emplace_back(std::move(move), followed);
  }
  {
    std::vector<model::Operation> moves_and_removals;
    for (const auto& [t, op] : state.journal.pending)
      if (!std::holds_alternative<model::op::Write>(op.v) && !std::holds_alternative<model::op::Create>(op.v))
        moves_and_removals.push_back(op);
    cache::finish_cut_moves(local->cache_root(), moves_and_removals, state.journal.written);
  }
  cache::make_cut_files(local->cache_root(), state.journal.written);
  auto [handle, driver] = scheduler::prepare();
  auto work = options.work ? std::move(options.work) : work::engine_work();
  auto engine = std::make_shared<Engine>(Private{}, runtime, std::move(remote), std::move(local), std::move(ignore),
                                         std::move(state), std::move(handle), std::move(clock), std::move(work));
  engine->rename_flush_limit_ = options.rename_flush_limit;
  engine->on_folder_move_ = std::move(options.on_folder_move);
  engine->on_folder_returned_ = std::move(options.on_folder_returned);
  fs::folder_moves::publish(*engine, *engine->state());
  // Frozen before the scheduler runs: nothing under either name goes out
  // until the server has said where the folder is.
  for (auto& [move, followed] : unsettled) {
    auto frozen = engine->freeze_shared({move.from, move.to});
    fs::folder_moves::settle_later(engine, move.seq, std::move(move.from), std::move(move.to), std::move(frozen),
                                   true, followed);
  }
  runtime::spawn(runtime, scheduler::run(engine, std::move(driver)));
  return engine;
}

Engine::Engine(Private, runtime::Handle runtime, std::shared_ptr<const remote::Remote> remote,
               std::unique_ptr<port::LocalStore> local, std::unique_ptr<const config::Ignore> ignore,
               state::State state, scheduler::Handle scheduler, std::shared_ptr<const clock::Clock> clock,
               std::unique_ptr<work::Work> work)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      ignore_(std::move(ignore)),
      state_(std::make_unique<state::State>(std::move(state))),
      transfers_(std::make_unique<gates::Transfers>()),
      frozen_(std::make_shared<gates::FrozenSet>()),
      notices_(std::make_unique<Notices>()),
      scheduler_(std::move(scheduler)),
      runtime_(runtime),
      activity_(std::make_shared<activity::Activity>()),
      clock_(std::move(clock)),
      work_(std::move(work)) {}

Engine::~Engine() = default;

StateGuard Engine::state() noexcept { return StateGuard(state_mutex_, *state_); }

}  // namespace korvel_core::engine
