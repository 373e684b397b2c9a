#pragma once
// The ledger's SQLite connection, shared by the holder of the sync state
// lock and whoever carries out the writes left behind for after the lock.
//
// Some writes need not reach the file before their maker goes on (an
// observation of a file just put in place, a block signature, the removal
// of a settled plan: lost in a crash, they cost a download, a whole upload or
// a replay that finds its work done, never data). They wait
// here, and a thread of their own commits whatever waits in one
// transaction once the state lock's holder lets go and kicks it. Their
// commits, and the checkpoints SQLite runs inside commits, then hold up
// neither the state lock nor the downloads that made them. Statements run in
// the order they were made: one that must run at once takes the connection
// only after everything waiting has run, and while what waits cannot be
// stored for want of room on the disk, its maker queues it behind them or
// refuses it (see `Use`).
//
// The same thread copies the log into the database (a checkpoint, which
// syncs the file and can take long on a busy disk) through a connection of
// its own, once commits have filled the log: a commit made under the state
// lock, or one that records an upload, never waits for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "engine/ledger/queued_writes.hpp"
#include "engine/ledger/sqlite.hpp"

namespace korvel_core::engine::write_behind {

class WriteBehind {
 public:
  explicit WriteBehind(sqlite::Connection conn);
  // Runs what still waits and stops the writing thread.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues one statement that returns no rows.
  void defer(std::string_view sql, std::vector<sqlite::Value> params);
  // True while a queued statement has not been committed yet (it may be
  // running in another thread's flush right now).
  bool behind() const {
    return written_.load(std::memory_order_acquire) != queued_.load(std::memory_order_acquire);
  }
  // Has the writing thread commit what is queued, without waiting for it.
  void kick();
  // Called when the disk is full under a queued statement or their commit;
  // true when it made room, and the queued statements are then run once
  // more. Set before the first statement is queued.
  void on_full(std::function<bool()> make_room) { make_room_ = std::move(make_room); }
  // Runs every queued statement, in one transaction when there are several,
  // and returns once they are committed, also when the writing thread had
  // taken them. A failure is logged and the rest still run. When the disk
  // is full and no room can be made, they are rolled back and stay queued,
  // ahead of any queued later, and wait for room: from then on they are
  // tried again at most once every `retry_after` (the writing thread does
  // so by itself), not at every flush or `use`, since a large batch takes
  // long to fail.
  void flush() noexcept;
  static constexpr std::chrono::seconds retry_after{1};

  // The connection, the caller's alone while the `Use` lives, with every
  // queued statement run first (unless they wait for room: see `flush`).
  // While writes wait for room, a statement run now would overtake them:
  // the caller queues it behind them instead, or refuses it.
  class Use {
   public:
    sqlite::Connection& operator*() const { return owner_->conn_; }
    sqlite::Connection* operator->() const { return &owner_->conn_; }
    // True while queued writes wait for room on the disk.
    bool waiting() const;
    // Queues a statement behind the writes already queued.
    void defer(std::string_view sql, std::span<const sqlite::Value> params) const;
    // The queue waits for room: a statement queued just now failed on the
    // full disk when run at once.
    void wait_for_room() const;
    // Drops every queued statement unrun: the tables are being emptied.
    void discard() const;

   private:
    friend class WriteBehind;
    explicit Use(WriteBehind& owner) : lock_(owner.conn_mutex_), owner_(&owner) {}
    std::unique_lock<std::mutex> lock_;
    WriteBehind* owner_;
  };
  Use use();

 private:
  // Runs the queue; the connection's mutex is held. While the queue waits
  // for room, only once `retry_after` has passed since the last try, or when
  // `force`d.
  void run_queued(bool force = false);
  void queue(std::string_view sql, std::span<const sqlite::Value> params);
  void write_loop();
  // On the writing thread.
  void checkpoint();

  std::mutex conn_mutex_;
  sqlite::Connection conn_;
  std::function<bool()> make_room_;
  // Taken on its own, never while waiting for the connection, so queueing
  // never waits for a commit.
  std::mutex queue_mutex_;
  queued_writes::QueuedWrites queue_;
  // Every statement text ever queued, once: the queue holds views of them.
  // The ledger queues a handful of fixed texts.
  std::set<std::string, std::less<>> statements_;
  std::condition_variable kicked_;
  bool kick_ = false;
  bool checkpoint_due_ = false;    // the log has grown to its checkpoint size
  bool waiting_for_room_ = false;  // the queue's head was put back on a full disk
  // When the queue was last run; only read while it waits for room. Under
  // the connection's mutex.
  std::chrono::steady_clock::time_point tried_{};
  bool stop_ = false;
  // The writing thread's own connection for checkpoints, opened at the
  // first; none when it could not be (they then run on the shared one).
  std::optional<sqlite::Connection> checkpointer_;
  bool checkpointer_tried_ = false;
  // Statements queued, and queued statements committed (or failed), ever.
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> written_{0};
  // Last: it starts once everything it uses is there.
  std::thread writer_;
};

}  // namespace korvel_core::engine::write_behind
