#pragma once
// Engine: the one object of the sync engine. It owns the local store, the
// sync state (journal, ledger and its database connection) behind one
// blocking lock, the per-path transfer gates, the frozen folders and the
// scheduler's handle, and shares the server handle, the activity record and
// the runtime. One engine per mounted session, made by `spin_up` and always
// shared: the mount holds it, every play, download and sweep task holds it
// while it runs, and the scheduler task holds only a weak reference, so it
// ends once the last holder lets go.
//
// The state lock is held for one short call at a time, never across a wait,
// and never together with the frozen-set or transfer-map locks. A C++ mutex
// cannot be poisoned; instead, leaving the lock by an exception is fatal:
// the lock operations here are noexcept, and a `StateGuard` that is
// destroyed by an exception's unwinding terminates the process, so no one
// ever sees a state left half-changed.
//
// The facades the mount calls (`fs::Fs`, `cache::Cache`, `system::System`,
// `view::View`) are small values sharing the engine, made on the spot.
//
// The parts the engine owns (the state with its ledger, the gates, the
// notices) are the core's own: the engine holds them through pointers, so
// that this header, which the mount and the program include, needs none of
// their headers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel_core/activity.hpp"
#include "korvel_core/async/clock.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/model.hpp"
#include "korvel_core/port.hpp"

namespace korvel_core::config {
struct Ignore;
}
namespace korvel_core::remote {
class Remote;
}
namespace korvel_core::engine::work {
class Work;
}
namespace korvel_core::engine::state {
class State;
struct StepResult;
}  // namespace korvel_core::engine::state
namespace korvel_core::engine::play {
struct Outcome;
}
namespace korvel_core::engine::gates {
struct Transfers;
class FrozenSet;
class Frozen;
}  // namespace korvel_core::engine::gates
namespace korvel_core::engine::download {
class Reader;
}
namespace korvel_core::engine::ledger {
// A plan's number in the journal, as the ledger keeps it.
using Seq = std::int64_t;
}  // namespace korvel_core::engine::ledger

namespace korvel_core::engine {

class Notices;
struct RemoteChanges;

using ledger::Seq;
using model::Observation;
using model::Operation;
using model::Plan;
using path::RelPath;

// Holds the state lock; the state is reached through it.
class StateGuard {
 public:
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  // Terminates when the holder is leaving by an exception.
  ~StateGuard();

  state::State* operator->() const { return state_; }
  state::State& operator*() const { return *state_; }

 private:
  friend class Engine;
  StateGuard(std::mutex& mutex, state::State& state);
  std::unique_lock<std::mutex> lock_;
  state::State* state_;
  int exceptions_;
};

// Choices made by the caller of `spin_up` beyond the defaults.
struct Options {
  Options();
  ~Options();
  Options(Options&&) noexcept;
  Options& operator=(Options&&) noexcept;

  // The clock of the sync state and of the scheduler's wake-ups.
  std::shared_ptr<const async::clock::Clock> clock = async::clock::steady();
  // The task bodies; none: the engine's own.
  std::unique_ptr<work::Work> work;
  // How long a folder rename lets the scheduler push what the journal holds
  // for its two folders before it moves the folder anyway.
  std::chrono::steady_clock::duration rename_flush_limit = std::chrono::seconds(60);
  // Told that a folder's content now stands under `to` instead of `from`:
  // when its move is stored, when the move is taken back (the names the
  // other way round), and at a start for each move the last run left
  // unsettled. Whatever the caller keeps by path beside the engine (the
  // mount's extended attributes) follows. It must be idempotent: a call
  // that finds nothing at `from` has its work done already.
  std::function<void(const RelPath& from, const RelPath& to)> on_folder_move;
  // Told that a folder the mount has shown under `from` since its rename
  // (whose outcome was not known then) goes back under `to`: the server
  // never made the move. `take` moves it back (the cache copy with what was
  // written in it, the attributes, the journal) and says whether it did;
  // the caller runs it while nothing of its own acts on either name, then
  // follows when it did, and answers what `take` did. Called on a thread
  // of the blocking pool. Without it, `take` runs alone.
  std::function<bool(const RelPath& from, const RelPath& to, const std::function<bool()>& take)>
      on_folder_returned;
};

class Engine : public std::enable_shared_from_this<Engine> {
  struct Private {};

 public:
  // Builds the engine over the store and starts the scheduler task on the
  // runtime. Never fails: an unreadable configuration gives the default
  // ignore list, an unusable ledger is dealt with by the state.
  static std::shared_ptr<Engine> spin_up(async::runtime::Handle runtime, std::shared_ptr<const remote::Remote> remote,
                                         std::unique_ptr<port::LocalStore> local, Options options = {});

  Engine(Private, async::runtime::Handle runtime, std::shared_ptr<const remote::Remote> remote,
         std::unique_ptr<port::LocalStore> local, std::unique_ptr<const config::Ignore> ignore, state::State state,
         scheduler::Handle scheduler, std::shared_ptr<const async::clock::Clock> clock, std::unique_ptr<work::Work> work);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Locks the state; the lock goes with the guard.
  StateGuard state() noexcept;
  // The same lock, for callers that touch only the ledger (`guard->ledger`).
  StateGuard ledger() noexcept { return state(); }

  // Runs the task on the engine's runtime, blocking this thread; for
  // threads that are not the runtime's (see async::runtime::block_on).
  template <typename T>
  async::runtime::BlockOn<T> block_on(async::runtime::Task<T> task) const {
    return async::runtime::block_on(runtime_, std::move(task));
  }

  // Journals the operation, then wakes the scheduler (after the lock is
  // gone). False when the journal on disk could not take it: the change must
  // then be refused, and nothing was recorded.
  bool record(Operation op) noexcept;
  // The write recorded for `path` is in its cache copy now. A plan may have
  // taken that record in between and sent the copy as it was before the
  // change: unless the write still waits to be planned, it is recorded
  // again, so the change goes up too. False when the journal could not take
  // it.
  bool edited(const RelPath& path) noexcept;
  // Every journal plan becomes due now.
  void rush() noexcept;
  // One sync step with the engine's ignore list and its empty-copy test.
  state::StepResult step(std::size_t limit, bool forced) noexcept;
  // Settles a replayed plan; true when it failed.
  bool settle(Seq seq, play::Outcome outcome) noexcept;
  // The number of plans in the journal.
  std::size_t pending() noexcept;
  // Some plan or pending operation names a path in one of the folders.
  bool busy_within(const std::vector<RelPath>& folders) noexcept;
  // Local changes not yet on the server: the journal's plans and the
  // operations not yet planned.
  std::size_t unsent() noexcept;
  // The path's newest content exists only locally.
  bool local_only(const RelPath& path) noexcept;
  // "{} pending plans, none retired: [{}]" with the first five plans.
  std::string stall_report() noexcept;

  // Adds the paths to the frozen set until the guard is dropped.
  gates::Frozen freeze(std::vector<RelPath> paths);
  // The same for a guard that may outlive the engine.
  std::shared_ptr<gates::Frozen> freeze_shared(std::vector<RelPath> paths);
  // Tells `Options::on_folder_move`, if any.
  void follow_folder(const RelPath& from, const RelPath& to) const;
  // Runs `take` through `Options::on_folder_returned`, or alone.
  bool folder_returned(const RelPath& from, const RelPath& to, const std::function<bool()>& take) const;
  // The folder moves whose outcome on the server is not known yet, each as
  // (old name, new name). A copy of the state's list under a lock of its
  // own: the mount's listings and lookups ask on every answer, and must
  // not wait for the state's lock.
  std::vector<std::pair<RelPath, RelPath>> unsettled_moves() const;
  // Replaces that copy; called with the state's lock held, so that the
  // copies are made in the order of the changes.
  void unsettled_moves(std::vector<std::pair<RelPath, RelPath>> moves);
  // The path or one of its ancestors is frozen.
  bool is_frozen(const RelPath& path) const;
  // The frozen folders.
  std::vector<RelPath> frozen_paths() const;
  // The outcome of a move whose source is gone or changed on the server:
  // the destination is uploaded afresh when its cache copy is a regular
  // file; a conflict unless it is and nothing was seen at the source.
  play::Outcome move_lost(const RelPath& destination, std::optional<Observation> seen) const;
  // Waits for the uploads that hold or await the upload gate of `rel` (and,
  // with `subtree`, of every path beneath it) at the time of the call.
  async::runtime::Task<void> wait_uploads(const RelPath& rel, bool subtree);

  // The task bodies the scheduler starts (through `work()`).
  static async::runtime::Task<play::Outcome> replay(std::shared_ptr<Engine> engine, Plan plan, Seq seq);
  static async::runtime::Task<void> stream(std::shared_ptr<Engine> engine, scheduler::Stream request);
  static async::runtime::Task<void> sweep_pins(std::shared_ptr<Engine> engine);

  const port::LocalStore& local() const { return *local_; }
  const std::shared_ptr<const remote::Remote>& remote() const { return remote_; }
  const config::Ignore& ignore() const { return *ignore_; }
  gates::Transfers& transfers() { return *transfers_; }
  // The reader of the download of `path` running now; null when none runs.
  std::shared_ptr<download::Reader> reader(const RelPath& path);
  Notices& notices() { return *notices_; }
  // Takes in a batch of the server's change reports: those of known files
  // beyond our own requests' make the files doubted (see Notices).
  void heard(const RemoteChanges& changes) noexcept;
  const scheduler::Handle& scheduler() const { return scheduler_; }
  const async::runtime::Handle& runtime() const { return runtime_; }
  const std::shared_ptr<activity::Activity>& activity() const { return activity_; }
  const std::shared_ptr<const async::clock::Clock>& clock() const { return clock_; }
  async::clock::Instant now() const { return clock_->now(); }
  work::Work& work() const { return *work_; }
  std::chrono::steady_clock::duration rename_flush_limit() const { return rename_flush_limit_; }

  // Where the server still holds the file of `path` through pending moves,
  // or may still hold it through a folder move not known to be done; none
  // otherwise.
  std::optional<RelPath> upstream_of(const RelPath& path) noexcept;

  // Who must hear that a finished download has put a new cache copy of a
  // path in place (the mount, whose kernel may hold the old copy's bytes).
  // It is told on the download's runtime thread with no lock held, and must
  // not block. One at a time; an empty function removes it.
  void on_landed(std::function<void(const RelPath&)> listener);
  void landed(const RelPath& path) const;

 private:
  std::unique_ptr<port::LocalStore> local_;
  std::shared_ptr<const remote::Remote> remote_;
  std::unique_ptr<const config::Ignore> ignore_;
  std::mutex state_mutex_;
  std::unique_ptr<state::State> state_;
  std::unique_ptr<gates::Transfers> transfers_;
  std::shared_ptr<gates::FrozenSet> frozen_;
  std::unique_ptr<Notices> notices_;
  scheduler::Handle scheduler_;
  async::runtime::Handle runtime_;
  std::shared_ptr<activity::Activity> activity_;
  std::shared_ptr<const async::clock::Clock> clock_;
  std::unique_ptr<work::Work> work_;
  std::chrono::steady_clock::duration rename_flush_limit_ = std::chrono::seconds(60);
  std::function<void(const RelPath& from, const RelPath& to)> on_folder_move_;
  std::function<bool(const RelPath& from, const RelPath& to, const std::function<bool()>& take)>
      on_folder_returned_;
  mutable std::mutex moves_mutex_;
  std::vector<std::pair<RelPath, RelPath>> unsettled_moves_;
  mutable std::mutex landed_mutex_;
  std::shared_ptr<const std::function<void(const RelPath&)>> landed_;
};

}  // namespace korvel_core::engine
