// The engine's construction, its locks and the small synchronous operations
// the scheduler, the replays and the facades call.

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "engine/async_names.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/config.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/work.hpp"
#include "korvel_core/engine/write_behind.hpp"
#include "korvel_core/log.hpp"

namespace korvel_core::engine {
namespace {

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
  auto [handle, driver] = scheduler::prepare();
  auto work = options.work ? std::move(options.work) : work::engine_work();
  auto engine = std::make_shared<Engine>(Private{}, runtime, std::move(remote), std::move(local), std::move(ignore),
                                         std::move(state), std::move(handle), std::move(clock), std::move(work));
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
      state_(std::move(state)),
      scheduler_(std::move(scheduler)),
      runtime_(runtime),
      activity_(std::make_shared<activity::Activity>()),
      clock_(std::move(clock)),
      work_(std::move(work)) {}

Engine::~Engine() = default;

StateGuard Engine::state() noexcept { return StateGuard(state_mutex_, state_); }

bool Engine::record(Operation op) noexcept {
  if (!state()->record(std::move(op))) return false;
  scheduler_.kick();
  return true;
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
    auto theirs = notices_.heard(changes.reports);
    {
      // Only files this run knows a version of can be mistaken for it.
      auto s = state();
      std::erase_if(theirs, [&](const RelPath& path) { return !s->ledger.observations.contains(path); });
    }
    if (!theirs.empty()) notices_.doubt(theirs);
  } catch (const std::bad_alloc&) {
    KLOG_WARN("change reports dropped: out of memory");
  }
}

bool Engine::settle(Seq seq, play::Outcome outcome) noexcept { return state()->settle(seq, std::move(outcome)); }

std::size_t Engine::pending() noexcept { return state()->journal.plans.size(); }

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

gates::Frozen Engine::freeze(std::vector<RelPath> paths) { return frozen_.freeze(std::move(paths)); }

bool Engine::is_frozen(const RelPath& path) const { return frozen_.is_frozen(path); }

play::Outcome Engine::move_lost(const RelPath& destination, std::optional<Observation> seen) const {
  std::error_code ec;
  std::optional<RelPath> rewrite;
  if (std::filesystem::is_regular_file(local_->cache_root() / destination.str(), ec)) rewrite = destination;
  bool conflict = !rewrite || seen.has_value();
  return play::outcome::MoveLost{std::move(seen), std::move(rewrite), conflict};
}

runtime::Task<void> Engine::wait_uploads(const RelPath& rel, bool subtree) {
  // Collected now, so uploads that start later are not waited for.
  return wait_gates(gates::gates_in_use(transfers_.upload_gates, rel, subtree));
}

}  // namespace korvel_core::engine
