#pragma once
// The scheduler: the one task that turns the journal into remote work, and
// the link the rest of the system has to it. Everything else talks to it
// through `Handle` (kick, flush, sweep, stream messages on an unbounded
// channel) and learns its overall state from the watched `UploadStatus`.
//
// The task's decisions are made by `loop::Loop` (scheduler/loop.hpp), a
// state machine without any I/O; `run` is the thin asynchronous shell that
// feeds it messages, task endings and the wake-up instant, and carries out
// what it decides.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "korvel_core/async/channel.hpp"
#include "korvel_core/async/notify.hpp"
#include "korvel_core/async/oneshot.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/async/watched.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::scheduler {

using model::Observation;
using path::RelPath;

enum class UploadStatus : std::uint8_t { Idle = 0, Busy = 1, Blocked = 2 };

// One queued download, handed unchanged to the download task.
struct Stream {
  RelPath path;
  std::filesystem::path part;  // the part file beside the cache copy
  download::ProgressSender progress;
  Observation seen;                           // the remote version to fetch
  std::optional<std::filesystem::path> base;  // delta base instead of the cache copy
  // The sync state's generation the download was decided in; after a reset
  // the download no longer lands.
  std::uint64_t generation = 0;
  // The cache copy when the download was decided: one changed since is not
  // replaced.
  download::CopyStamp copy;
  // The download's reader, which its readers wait on.
  std::shared_ptr<download::Reader> reader;
};

// Answered, with nothing, once the journal is idle.
using Reply = async::oneshot::Sender<std::monostate>;

namespace msg {
struct Kick {};
struct Flush {
  Reply reply;
  // Answered once no work names a path in these folders; empty: once the
  // whole journal is idle.
  std::vector<RelPath> within = {};
};
struct Sweep {};
using Stream = scheduler::Stream;
}  // namespace msg

struct Msg {
  using Variant = std::variant<msg::Kick, msg::Flush, msg::Sweep, msg::Stream>;
  Variant v;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  Msg(T&& x) : v(std::forward<T>(x)) {}
};

// How often the scheduler ran a pass and how often it woke from waiting;
// read by the benchmark and the tests.
struct Counters {
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint64_t> wakeups{0};
};

struct Driver;

// The engine's side: the sender of the message channel and a receiver of
// the status. Dropping it (with the engine) closes the channel, which ends
// the scheduler task.
class Handle {
 public:
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Each sends one message and returns at once; with the scheduler gone the
  // message is dropped (a dropped stream request closes its progress).
  void kick() const;
  void sweep() const;
  void stream(RelPath path, std::filesystem::path part, download::ProgressSender progress, Observation seen,
              std::optional<std::filesystem::path> base, std::uint64_t generation = 0,
              download::CopyStamp copy = {}, std::shared_ptr<download::Reader> reader = nullptr) const;
  // Asks the scheduler to push all journal work now and waits until it
  // reports the journal idle, it ends, or `timeout` passes (a timeout too
  // large for the clock waits without end); the three are not told apart.
  // The request is sent at the call, the wait happens when awaited.
  async::runtime::Task<void> flush(std::chrono::steady_clock::duration timeout) const;
  // The same, answered as soon as no plan or pending operation names a
  // path in one of `folders` (or an ancestor of one), however busy the
  // rest of the journal is.
  async::runtime::Task<void> flush_within(std::vector<RelPath> folders,
                                          std::chrono::steady_clock::duration timeout) const;

  // A new receiver of the upload status.
  async::watched::Receiver<UploadStatus> status() const { return status_; }
  const std::shared_ptr<const Counters>& counters() const { return counters_; }

 private:
  friend std::pair<Handle, Driver> prepare();
  Handle(async::channel::Sender<Msg> sender, async::watched::Receiver<UploadStatus> status,
         std::shared_ptr<const Counters> counters)
      : sender_(std::move(sender)), status_(std::move(status)), counters_(std::move(counters)) {}
  async::channel::Sender<Msg> sender_;
  async::watched::Receiver<UploadStatus> status_;
  std::shared_ptr<const Counters> counters_;
};

// The scheduler task's side: the receiver of the messages and the only
// sender of the status. `bell` wakes the task for its messages, the endings
// of its tasks and its timer alike.
struct Driver {
  std::shared_ptr<async::notify::Notify> bell;
  async::channel::Receiver<Msg> receiver;
  async::watched::Sender<UploadStatus> status;
  std::shared_ptr<Counters> counters;
};

// One message channel and one status value, starting as Idle.
std::pair<Handle, Driver> prepare();

// The scheduler task; ends when the engine is gone or the channel closes.
async::runtime::Task<void> run(std::weak_ptr<Engine> engine, Driver driver);

}  // namespace korvel_core::engine::scheduler
