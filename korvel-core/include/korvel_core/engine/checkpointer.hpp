#pragma once
// Checkpoints of the ledger's write-ahead log on a thread of their own.
//
// SQLite otherwise checkpoints inside whichever commit finds the log past its
// threshold, and a checkpoint syncs the log and the database file to disk:
// tens of milliseconds inside a commit that runs under the sync state's lock,
// which every download, read and replay needs in turn. Here the writer's
// commits only signal; a second connection moves the log into the database
// file meanwhile, without waiting for the writer or blocking it.
//
// Such a checkpoint never catches up with a stream of commits, and only a
// log caught up with is started afresh by the next commit: at four times
// the threshold a commit checkpoints by itself, as SQLite would have, so the
// log stays bounded. Most of it is in the database file by then, so that
// checkpoint has little left to copy.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "korvel_core/engine/sqlite.hpp"

namespace korvel_core::engine::sqlite {

// The log size, in pages, past which a checkpoint is due (SQLite's own default).
inline constexpr int checkpoint_pages = 1000;
// Past this many times the threshold, the commit checkpoints by itself.
inline constexpr int checkpoint_inline_factor = 4;

class Checkpointer {
 public:
  // Takes over the checkpoints of `writer`, a connection in WAL mode to
  // `file`, through a connection of its own.
  static Result<std::unique_ptr<Checkpointer>> start(Connection& writer, const std::filesystem::path& file,
                                                     int pages = checkpoint_pages);
  // Stops the thread after the checkpoint under way, if any. The writer's
  // hook may still signal; nobody listens any more. The log is checkpointed
  // one last time when the writer closes.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Checkpoints completed so far (for tests).
  int completed() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool due = false;
    bool stop = false;
    int completed = 0;
  };
  explicit Checkpointer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static void run(std::shared_ptr<Shared> shared, Connection conn);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace korvel_core::engine::sqlite
