#pragma once
// The engine's sync state: the in-memory journal of local operations and
// server plans, and the ledger that persists both. The engine keeps exactly
// one behind its state lock; every operation here is short, never waits for
// the network, and may run SQLite statements through the ledger.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/ledger/ledger.hpp"
#include "engine/play/play.hpp"
#include "engine/state/pending.hpp"
#include "engine/state/plans.hpp"
#include "korvel_core/async/clock.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::config {
struct Ignore;
}

namespace korvel_core::engine::state {

using async::clock::Instant;
using ledger::Ledger;
using ledger::Seq;
using model::Fate;
using model::Operation;
using model::Plan;
using path::RelPath;

using plans::Entry;

using Numbered = std::vector<std::pair<Seq, Plan>>;

struct Journal {
  // Recorded and not yet released, with the instant of the latest recording.
  pending::Pending pending;
  // Paths with a write marker row: written locally, not yet planned.
  std::set<RelPath> written;
  // By seq, always iterated in ascending seq.
  engine::plans::Plans plans;
  // Handles open for writing, per path they now write (a move of the file
  // or of a folder above it takes them along); counted from `open_writers`.
  std::map<RelPath, unsigned> writers;
  // Each handle open for writing, by the number its open was given: the
  // path it now writes, none once its file lost its name (removed or
  // replaced here), as its writes then reach no path.
  std::map<std::uint64_t, std::optional<RelPath>> open_writers;
  // Saves put off until the last writer of their path has closed it.
  std::set<Seq> awaiting_close;
  // Handed to the scheduler and not yet settled.
  std::set<Seq> running;

  // Stores each plan as due at `now` with no failed attempts.
  void admit(Numbered plans, Instant now);
};

using pending::op_paths;

// What the holds decide for one pending operation.
class Release {
 public:
  enum class Kind { Free, Hold, Blocked };

  static Release free() { return Release(Kind::Free, {}); }
  static Release hold(Instant until) { return Release(Kind::Hold, until); }
  static Release blocked() { return Release(Kind::Blocked, {}); }

  Kind kind() const { return kind_; }
  Instant until() const { return until_; }
  // The stronger of the two: Blocked, else the later Hold, else Free.
  Release combine(Release other) const;

  friend bool operator==(const Release&, const Release&) = default;

 private:
  Release(Kind kind, Instant until) : kind_(kind), until_(until) {}
  Kind kind_;
  Instant until_;
};

// The earliest instant the scheduler should step again; none: only on a kick.
struct Wake {
  std::optional<Instant> at;
  void note(Release r);
  void note(Instant t);
};

struct StepResult {
  Numbered start;  // plans to start now; their seqs are now running
  Wake wake;
  bool idle = false;  // no plans and no pending operations left
};

// Whether the cached copy of a path exists and has length 0.
using EmptyCopyTest = std::function<bool(const RelPath&)>;

using Fates = std::map<RelPath, Fate>;

class State {
 public:
  // Opens the ledger at `db`. A damaged database is moved aside (with its
  // side files) and created afresh, setting the ledger's `unreadable`; when
  // that fails too, or when the open failed for a cause outside the file,
  // the state runs on memory alone. In the latter case the file stays where
  // it is, unread, for the next start. A file that did not exist before
  // sets the ledger's `created`.
  static State open(const std::filesystem::path& db,
                    std::shared_ptr<const async::clock::Clock> clock = async::clock::steady());

  // Takes in a local change; false when the journal on disk could not
  // store it, and then nothing changed.
  bool record(Operation op);
  // Where the content now at `path` will be once the pending operations are
  // done; none when one of them removes or replaces it.
  std::optional<RelPath> follow(const RelPath& path) const;
  // An upload of `path` finished, or found nothing to send, while the
  // content was changed, moved or removed (`gone`: no cache copy was left
  // at the path): journals the write again where the content now is, ahead
  // of the operations that came after it.
  void upload_outdated(const RelPath& path, bool gone);
  // A handle opened `path` for writing: the number its close gives back.
  std::uint64_t write_opened(const RelPath& path);
  // The handle numbered `writer` closed, wherever its file went meanwhile;
  // an unknown number counts for nothing. Once a path has no writer left,
  // the saves waiting for its close are due at once.
  void write_closed(std::uint64_t writer);
  // The files open for writing at `from`, or within it, are now at `to`.
  void writers_moved(const RelPath& from, const RelPath& to);
  // The file at `path` lost its name: its writers write no path any more.
  void writers_left(const RelPath& path);
  // Journals the removal of a folder with everything under it. What is
  // pending is folded first, whatever holds it: a file moved out of the
  // folder just before must reach its new name before the folder goes.
  void plan_delete_dir(const RelPath& dir, const config::Ignore& ignore);
  void plan_delete_dir(const RelPath& dir);

  // What `view` says the path will hold; none when no pending work names
  // it. Found from the plans and operations that name the path (and, for a
  // file moved there, those naming where it came from), never the whole
  // view: its cost does not grow with the pending work elsewhere.
  std::optional<model::Fate> fate(const RelPath& path) const;
  // What `view` says of each direct child of `dir` that has a fate, found
  // the same way from the children that pending work names.
  Fates fates_in(const RelPath& dir) const;
  // Every path a plan names; never evicted from the cache.
  std::set<RelPath> owed() const;
  // What each path will hold once pending work is done, and the paths whose
  // newest content exists only locally.
  std::pair<Fates, std::set<RelPath>> view() const;
  void refresh();
  void rush();
  // Empties the journal and the ledger, and starts a new generation.
  void reset();
  // Counts the resets: work decided in an earlier generation (a download
  // that was running when the state was emptied) records nothing.
  std::uint64_t generation() const { return generation_; }
  std::vector<std::string> pending_sample(std::size_t n) const;
  // Some plan or pending operation names one of the folders, a path in
  // one, or an ancestor of one.
  bool busy_within(const std::vector<RelPath>& folders) const;

  StepResult step(std::size_t limit, bool forced, const config::Ignore& ignore,
                  const EmptyCopyTest& empty_copy);
  // Applies a replay's outcome; true only when the plan failed.
  bool settle(Seq seq, play::Outcome outcome);
  void retire(Seq seq);
  // New files the server may hold from an upload that failed on the way or
  // was cut by the last run's stop (see `maybe_sent_`).
  const std::set<RelPath>& maybe_sent() const { return maybe_sent_; }

  Instant now() const { return clock_->now(); }

  Journal journal;
  Ledger ledger;
  // Folder moves read back from the journal whose cache copy may not have
  // followed them; the engine finishes them when it starts.
  std::vector<ledger::FolderMove> cut_folder_moves;
  // Folder moves stored in the journal whose outcome on the server is not
  // known yet: the journal, the ledger and the cache copy name the new
  // folder, the mount shows it there, and the old name is shown nowhere.
  std::vector<ledger::FolderMove> unsettled_moves;

 private:
  State(Ledger ledger, std::shared_ptr<const async::clock::Clock> clock)
      : ledger(std::move(ledger)), clock_(std::move(clock)) {}

  // The fate of `path` from the plans numbered below `plans_before` and,
  // after them, the operations with ids below `ops_before`.
  std::optional<model::Fate> fate_before(const RelPath& path, Seq plans_before, pending::Pending::Id ops_before) const;
  // Operations naming a path related to a key of `unblocked` are released
  // even while a running plan touches them.
  std::vector<Operation> drain(Instant now, bool forced, Wake& wake, const EmptyCopyTest& empty_copy,
                               const std::map<RelPath, bool>* unblocked = nullptr);
  void compact(std::vector<Operation> released, const config::Ignore& ignore);
  // Makes due at once the saves that waited for writers their path no
  // longer has.
  void release_closed();
  void keep_removals_of_sent(const std::vector<Operation>& released, std::vector<Plan>& plans);
  Numbered fold(const std::vector<Operation>& released);
  Numbered schedule(std::size_t limit, Wake& wake);

  std::shared_ptr<const async::clock::Clock> clock_;
  std::uint64_t generation_ = 0;
  // The last writer number given; never reset, so that a handle opened
  // before a reset cannot close one opened after it.
  std::uint64_t last_writer_ = 0;

  // `refresh` re-derives the local-only membership of just the paths whose
  // inputs changed since the last refresh: paths marked here, paths whose
  // uploads were planned or settled, paths the ledger re-keyed, and the paths
  // of pending operations then and now. Everything else is unchanged.
  bool full_refresh_ = true;
  std::set<RelPath> dirty_;
  // New files whose upload failed on the way, or was cut by the last run's
  // stop, and whose version the ledger has not learnt: the server may hold
  // them although no observation says so. A removal or a move away from such
  // a path, or from one whose upload is running, which the fold would drop
  // for a file the server never had, keeps a removal on the server.
  std::set<RelPath> maybe_sent_;
  std::set<RelPath> pending_paths_;
  // Set when pending operations were taken out or rewritten, or a write
  // marker came or went on a path they name, since the last refresh. While
  // operations were only appended (`record` applies each to the answers
  // itself and adds its paths to `pending_paths_`), a refresh whose touched
  // paths no pending operation names needs only those paths' own inputs: a
  // settle during a long burst of recordings must not walk every pending
  // operation.
  bool pending_rewritten_ = true;
};

}  // namespace korvel_core::engine::state
