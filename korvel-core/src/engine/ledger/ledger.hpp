#pragma once
// The engine's persistent memory in korvel.db: what was last seen of each
// remote file, the journal of plans and local write markers, the pins and
// the block signatures. Observations, pins and the paths whose newest content
// exists only locally are mirrored in memory so hot questions need no SQL.
//
// Writes go to SQL at once, except observations, signatures and the removal
// of settled plans: those are committed together by a thread of the ledger's
// own soon after the state lock is let go, and before any later statement
// (see write_behind.hpp). A failed statement is logged and memory carries on
// as if it had succeeded. Without a connection the ledger works on memory
// alone. Used only under the engine's state lock.
//
// On a full disk, statements still land in the order they were made: while
// writes left behind wait for room, bookkeeping is queued behind them and a
// change that must be stored at once is refused (see `Store`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ledger/sqlite.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine::write_behind {
class WriteBehind;
}

namespace korvel_core::engine::ledger {

class Reserve;

using model::Observation;
using model::Observed;
using model::Operation;
using model::Plan;
using path::RelPath;

using Seq = std::int64_t;

// The first number handed out when a journal rewrite cannot be stored; far
// above the row ids of any real journal.
inline constexpr Seq fallback_start = Seq{1} << 40;

// Up to this many write markers are cleared one statement each; more in one
// pass over the journal.
inline constexpr std::size_t batch_threshold = 8;

// A folder's move as the journal holds it: everything at and under `from`
// already names `to`. Unsettled, the move was stored before the server was
// asked and it is not known whether the server made it; settled (written
// by earlier versions), only the cache copy may not have followed yet.
struct FolderMove {
  Seq seq = 0;
  RelPath from;
  RelPath to;
  bool unsettled = false;
};

struct Loaded {
  std::vector<std::pair<Seq, Plan>> plans;  // ascending seq
  // Moves and removals taken in but not yet folded into plans, in the order
  // they were made.
  std::vector<Operation> pending;
  std::vector<Operation> writes;  // one Write per marked path
  std::vector<FolderMove> folder_moves;  // ascending seq
};

// Why a database file could not be opened as a ledger.
struct OpenError {
  sqlite::Error error;
  // The file itself is at fault: SQLite finds it corrupt or no database, or
  // its tables do not hold what the ledger reads. Such a file fails the same
  // way at every start. Otherwise the cause lies around the file (a full
  // disk, a read-only file or folder, missing permission, a lock held by
  // another program, an I/O error) and says nothing about its content.
  bool damaged = false;
};

class Ledger {
 public:
  // A ledger without a database: everything lives in memory only.
  Ledger() = default;
  Ledger(Ledger&&) = default;
  Ledger& operator=(Ledger&&) = default;

  // Opens (creating when missing) the database file; logs and gives the
  // reason when it cannot be opened or read. Never deletes or repairs it.
  static Expected<Ledger, OpenError> open(const std::filesystem::path& db);
  // A ledger in memory only beside a database file that could not be opened
  // for a cause outside it and is kept, unread, for the next start.
  static Ledger left_in_place(std::filesystem::path db);

  bool connected() const { return sql_ != nullptr; }
  // The connection while some of its writes still wait to be committed;
  // none when nothing waits. Whoever lets the state lock go kicks it.
  std::shared_ptr<write_behind::WriteBehind> behind() const;
  // True for a ledger made by `left_in_place` until a `reset`. The pins, plans
  // and local-only paths in the file are unknown to this run, so nothing (the
  // cache's pruning above all) may act on their seeming absence; and unlike
  // a corrupt file, the file is not lost, so nothing needs setting aside.
  bool left_unread() const { return !unread_file_.empty(); }

  Loaded journal_load();
  // One transaction: clears the write markers of `cleared`, deletes the rows
  // of `retired` and of the pending moves and removals in `folded` (one row
  // each, the oldest of its kind), and inserts `plans`, returning them
  // numbered in order. Every number is above every number handed out before,
  // also when the transaction fails and the plans are numbered in memory
  // instead.
  std::vector<std::pair<Seq, Plan>> journal_swap(std::span<const RelPath> cleared,
                                                 std::span<const Seq> retired, std::vector<Plan> plans,
                                                 std::span<const Operation> folded = {});
  // Drops a settled plan's row; written behind (see `observe`).
  void journal_retire(Seq seq);

  // Records the server's version `seen` of `path`. `shown`: the time the
  // mount showed for the file while its content was ours alone (its cache
  // copy's, to the nanosecond), which it goes on showing for that version
  // instead of the server's, so that an upload changes no time. Without
  // `shown`, one recorded for the same version stays, and one recorded for
  // another version goes.
  void observe(const RelPath& path, Observation seen,
               std::optional<std::chrono::system_clock::time_point> shown = std::nullopt);
  // The time recorded with `version` of `path`, while that is the version
  // the ledger knows there; none for a version that came from elsewhere.
  std::optional<std::chrono::system_clock::time_point> shown(const RelPath& path,
                                                             const Observation& version) const;
  std::optional<sqlite::Blob> sign_get(const RelPath& path);
  void sign_set(const RelPath& path, const sqlite::Blob& sig);
  // What an upload sends to `path` (its size and SHA-256), committed when
  // the body's last byte is handed over, before the server can have stored
  // it. A stop can lose the server's answer while the server stored the
  // upload; the file found there by the next run is then known for our own,
  // not taken for a change made elsewhere (which would divert the edits made
  // since into a conflicted copy). Callable from any thread without the
  // state lock (a body ends on the transfer's thread); does nothing once the
  // ledger has no connection.
  using SentRecorder = std::function<void(std::uint64_t size, const sqlite::Blob& digest)>;
  SentRecorder sent_recorder(const RelPath& path) const;
  struct Sent {
    std::uint64_t size = 0;
    sqlite::Blob digest;
  };
  // The newest first (a body sent again counts as new).
  std::vector<Sent> sent_to(const RelPath& path);
  void pin_set(const RelPath& path);
  void pin_clear(const RelPath& path);

  // A folder's move from `from` to `to`, stored before the server is asked:
  // re-keys everything at and under `from` (the journal's rows, write
  // markers included, the observations, signatures, what uploads sent and
  // the pins) to `to`, and stores an unsettled row for the move itself, all
  // in one transaction (a `Store::now` change). Memory follows only once it
  // is stored. The row's number (0 without a connection); the error when it
  // could not be stored, and nothing changed then.
  Expected<Seq, sqlite::Error> record_folder_move(const RelPath& from, const RelPath& to);
  // Re-keys what was recorded at and under `from` since the folder's move
  // was stored, once the server has made it (bookkeeping, no row).
  void carry_folder(const RelPath& from, const RelPath& to);
  // The server made the folder move stored as `seq` and its cache copy has
  // followed: its row goes.
  void folder_moved(Seq seq);
  // The server did not make the folder move stored as `seq`: everything at
  // and under `to` goes back to `from`, and its row goes, in one
  // transaction (bookkeeping).
  void drop_folder_move(Seq seq, const RelPath& from, const RelPath& to);
  // Drops observations, signatures and write markers at and under `path`
  // after a removal on the server, except the markers of paths in `written`.
  void forget(const RelPath& path, const std::set<RelPath>& written);
  // Re-keys signatures and what uploads sent at `from` to `to` after the
  // server moved one file, which now holds the version `seen` there; local
  // markers stay where they are, since whatever is local at either name now
  // belongs to that name.
  void remap_file(const RelPath& from, const RelPath& to, const Observation& seen);
  // Each of these stores one change of the journal and says whether it is on
  // disk; without a connection they only succeed. A change that was not
  // stored must not be acknowledged.
  // The write marker of a path whose newest content exists only locally.
  bool mark_written(const RelPath& path);
  // The same for content already acknowledged and in the cache, marked
  // again after an upload that did not take it: bookkeeping (`Store::behind`).
  void keep_written(const RelPath& path);
  bool clear_written(const RelPath& path);
  // A move or removal taken in before it is folded into plans: a row of its
  // own, so that a crash before the fold does not undo it.
  bool note_pending(const Operation& op);
  // A move's row, with the write markers following the content: the
  // target's markers go (what it held is replaced), and the source's come
  // along when `carries` (its content exists only here). One transaction,
  // so that a crash never leaves the move without its markers' fate.
  bool note_move(const RelPath& from, const RelPath& to, bool carries);
  // Takes back one row that `note_pending` stored for `op`.
  void drop_pending(const Operation& op);
  // Turns the row of the pending move `from` -> `to` into a removal of `from`.
  void pending_move_to_removal(const RelPath& from, const RelPath& to);
  // A file whose newest content is local and that the server has never
  // held: in `local_only` and never observed. Not the same as membership of
  // `local_only`, which also holds edits of files the server has.
  bool is_new_local_file(const RelPath& path) const;
  // Empties the tables and the in-memory mirrors. A file left unread is
  // deleted with its side files instead: its plans belong to the state being
  // thrown away and must not come back at the next start.
  void reset();

  // How a statement is stored.
  enum class Store {
    // The journal's bookkeeping, which nothing is acknowledged on: run at
    // once, or queued behind writes that wait for room on the disk, so that
    // it never overtakes them. On a full disk it uses the room kept for the
    // journal, and when there is still none, it waits for room itself.
    behind,
    // A change that must be on disk before it is acknowledged. On a full
    // disk it uses the room kept for the journal; while writes wait for
    // room it is refused, as it would overtake them.
    now,
    // As `now`, but it takes in new content (an edit), which must not use
    // up the room kept for removals and bookkeeping.
    new_content,
  };
  // Runs one statement; without a connection nothing. Failures are logged;
  // the result says whether it is stored or queued (always true without a
  // connection).
  bool exec(std::string_view sql, const RelPath& param, Store how = Store::behind);
  bool exec(std::string_view sql, std::span<const sqlite::Value> params, Store how = Store::behind);

  // Paths whose `local_only` membership `remap` or `forget` changed since the
  // last call; the sync state re-derives just those.
  std::set<RelPath> take_local_touched() { return std::exchange(local_touched_, {}); }

  Observed observations;
  std::set<RelPath> pins;
  std::set<RelPath> local_only;
  // Set by the sync state when the database was damaged and set aside: what
  // it knew is gone, so the cache is set aside rather than pruned. Cleared by
  // the cache's eviction and by `reset`.
  bool unreadable = false;
  // Set by the sync state when the database file did not exist before it was
  // opened, and cleared by the engine when the cache then held no files: no
  // journal vouches for the files it held (their edits may be unsent), so the
  // cache is set aside rather than pruned. Cleared by the cache's eviction
  // and by `reset`.
  bool created = false;

 private:
  explicit Ledger(sqlite::Connection conn);
  std::vector<std::pair<Seq, Plan>> number_in_memory(std::vector<Plan> plans);
  static Expected<void, sqlite::Error> clear_markers(sqlite::Connection& conn, std::span<const RelPath> cleared);
  // Re-keys memory's observations, local paths and pins at and under `from`
  // to `to`.
  void rekey_memory(const RelPath& from, const RelPath& to);
  Expected<std::vector<std::pair<Seq, Plan>>, sqlite::Error> swap_in_sql(sqlite::Connection& conn,
                                                                         std::span<const RelPath> cleared,
                                                                         std::span<const Seq> retired,
                                                                         std::vector<Plan>& plans,
                                                                         std::span<const Operation> folded);

  struct Statement {
    std::string_view sql;
    std::vector<sqlite::Value> params;
  };
  // Runs `statements` as `Store::behind`, in one transaction.
  void keep(std::span<const Statement> statements);
  // Runs `run` on the connection as a change that must be on disk at once
  // (`Store::now`, with the room kept for the journal); refused with a full
  // disk's error while writes wait for room, which it would overtake.
  template <typename Run>
  auto store_now(Run&& run);

  // Runs `store` (a write of the journal's) once more after giving up the
  // room kept for it, when the disk was full.
  template <typename Run>
  auto with_room(Run&& store) -> decltype(store());

  // Shared with a flush running after the state lock was let go, which may
  // outlive this ledger.
  std::shared_ptr<write_behind::WriteBehind> sql_;
  std::shared_ptr<Reserve> reserve_;
  // The database file a `left_in_place` ledger did not read; empty otherwise.
  std::filesystem::path unread_file_;
  // The largest seq this ledger has handed out or loaded.
  Seq high_water_ = 0;
  std::set<RelPath> local_touched_;
  // The times recorded by `observe`, each with the version it belongs to:
  // an observation changed without `observe` leaves its time unused.
  struct Shown {
    Observation version;
    std::chrono::system_clock::time_point at;
  };
  std::map<RelPath, Shown> shown_;
};

// The condition that selects ?1 and everything beneath it, relying on
// byte-wise text order: every descendant of p lies in [p + "/", p + "0").
inline constexpr std::string_view subtree_clause = "path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0')";

}  // namespace korvel_core::engine::ledger
