#pragma once
// Deletes: the queue of folder deletions made through the mount and not yet
// handed to the sync engine, kept in memory and in `rmdir.json` in the data
// folder so that it survives a restart.
//
// Folders are not journaled as they are deleted: a background task hands the
// whole queue over once `quiet_period` has passed without any delete, so a
// tree removed entry by entry becomes one removal of its top folder. Until
// then the listing cache hides each queued folder by a tombstone.
//
// Not synchronised: the adapter keeps it behind an asynchronous lock that
// the flush task, the mount's deletes and creations and the disconnect take.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/path.hpp"

namespace korvel_linux::adapter::deletes {

using korvel_core::Expected;
using korvel_core::IoError;
using korvel_core::async::clock::Clock;
using korvel_core::async::clock::Instant;
using korvel_core::path::RelPath;

inline constexpr const char* file_name = "rmdir.json";
// The queue is handed over only after this long without a delete, and the
// flush task looks this often.
inline constexpr std::chrono::milliseconds quiet_period{100};

class Deletes {
 public:
  // Journals one folder removal with the engine; cannot fail.
  using Journal = std::function<void(const RelPath&)>;

  // Reads the queue from `path`; a missing file is an empty queue, any other
  // read error is returned. A file that does not hold a valid queue is moved
  // aside (to "<path>.unreadable-<seconds since the epoch>") with a warning,
  // and the queue starts empty: one bad file must not stop every connect.
  // The last delete counts as now, so a queue left from the previous run is
  // handed over at the flush task's first look.
  static Expected<Deletes, IoError> open(
      std::filesystem::path path, std::shared_ptr<const Clock> clock = korvel_core::async::clock::steady());

  // Queues `dir` and rewrites the file. A folder inside a queued one adds
  // nothing; queued folders inside `dir` give way to it. The root is refused
  // with EBUSY, and a failed write leaves the queue as it was.
  Expected<void, IoError> push(const RelPath& dir);
  // A file or folder was deleted through the mount: the quiet period starts
  // again.
  void touch();
  // `quiet_period` has passed since the last delete.
  bool quiet() const;
  // Journals every queued folder in path order, then writes the empty queue
  // and empties it. A failed write is returned and keeps the queue (already
  // journaled: the next flush journals it again). An empty queue journals
  // and writes nothing.
  Expected<void, IoError> flush(const Journal& journal);
  // One look of the flush task: flushes when the queue has been quiet.
  Expected<void, IoError> wake(const Journal& journal);
  // Sign-out: empties the queue and refuses every later change, so nothing
  // queued or deleted now can reach the emptied journal or write the file
  // again. Pushing then fails with EROFS; flushing does nothing.
  void retire();

  const std::set<RelPath>& dirs() const { return dirs_; }
  Instant last() const { return last_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Deletes(std::filesystem::path path, std::shared_ptr<const Clock> clock, std::set<RelPath> dirs)
      : path_(std::move(path)), clock_(std::move(clock)), dirs_(std::move(dirs)), last_(clock_->now()) {}

  std::filesystem::path path_;
  std::shared_ptr<const Clock> clock_;
  std::set<RelPath> dirs_;  // byte order of the paths
  Instant last_;
  bool retired_ = false;
};

}  // namespace korvel_linux::adapter::deletes
