#pragma once
// The remote change watch: one task per mount that follows the server's
// change stream, gathers the changed paths into batches and hands each batch
// to the mount's callback, which drops the caches it affects. It resumes
// after the last event it saw, reconnects with a growing back-off, and
// never stops by itself: it ends when its `Watch` is dropped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/async/task.hpp"
#include "korvel_core/engine/changes.hpp"

namespace korvel_core::remote {
class Remote;
}

namespace korvel_core::engine {

// Called on the watch task with each batch that holds a changed path; the
// stream is not read while it runs.
using ChangeCallback = std::function<void(RemoteChanges)>;

// The watch's timing.
struct Pacing {
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
  // A connection that lasted this long starts the back-off afresh.
  std::chrono::milliseconds long_connection{std::chrono::seconds(30)};
  // A batch is handed over this long after the change that opened it...
  std::chrono::milliseconds window{200};
  // ...or as soon as it holds this many changed paths.
  std::size_t batch_limit = 256;
};

// The waits between connection attempts: the first one, doubled after each
// wait up to the ceiling, and the first one again after a long connection.
class Backoff {
 public:
  explicit Backoff(const Pacing& pacing) : pacing_(pacing), delay_(pacing.first_backoff) {}
  // The wait after an attempt that lasted `lasted`.
  std::chrono::milliseconds next(std::chrono::steady_clock::duration lasted);

 private:
  Pacing pacing_;
  std::chrono::milliseconds delay_;
};

// An event id goes back to the server as a header value: one holding CR,
// LF or NUL could forge further headers, and is refused.
bool usable_event_id(std::string_view id);

// The watch task: runs until it is cancelled.
async::runtime::Task<void> watch(async::runtime::Handle rt, std::shared_ptr<const remote::Remote> remote, ChangeCallback on_change,
                          Pacing pacing = {});

// Owner of a running watch task; dropping it stops the task at its next
// wait, closing its stream and discarding a batch not yet handed over.
class Watch {
 public:
  Watch(async::runtime::Handle rt, std::shared_ptr<const remote::Remote> remote, ChangeCallback on_change,
        Pacing pacing = {});

 private:
  async::task::TaskHandle task_;
};

}  // namespace korvel_core::engine
