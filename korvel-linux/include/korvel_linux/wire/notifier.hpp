#pragma once
// Kernel notices after remote changes. The watch task collects, under the
// inode table's lock, which numbers the kernel must forget the attributes
// and pages of, and which directory entries it must look up again before
// their next use; the notices themselves go out from a thread of their own.
// An entry is only expired, never dropped: the kernel keeps it when the
// next lookup answers the same node, so a change reported in a folder (our
// own uploads' echo included) does not cut the folder away from a process
// that works in it. A notice may block until the kernel gets a lock that a request in
// flight holds, so it is never sent from a request, a runtime worker or
// while holding a lock, and never while one of our own unanswered requests
// holds that lock (see in_flight.hpp): it waits for the answer first, and
// the notices behind it go meanwhile. On a file or folder that requests
// keep busy a notice goes in the first gap between them, so it comes late
// rather than never.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korvel_core/engine/changes.hpp"
#include "korvel_linux/wire/in_flight.hpp"
#include "korvel_linux/wire/inodes.hpp"

namespace korvel_linux::wire {

// What one batch of changes asks of the kernel.
struct Invalidations {
  std::vector<std::uint64_t> inodes;
  // (parent number, name)
  std::vector<std::pair<std::uint64_t, std::string>> entries;
};

// Every known path the batch affects gives its number, and, unless it is the
// root, its entry in its parent when the parent has a number.
Invalidations collect(const InodeTable& table, const korvel_core::engine::RemoteChanges& changes);

// Takes out of `pending`, in order, every notice that may be sent now and
// leaves the rest: an inode notice waits while `held(inode)`, an entry
// notice while `held(parent)`.
Invalidations take_ready(Invalidations& pending, const std::function<bool(std::uint64_t)>& held);

// Where the notices go: the running mount's session, or a test's recorder.
// Each call answers 0 or a negative errno.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // The inode's attributes and cached pages are stale.
  virtual int inval_inode(std::uint64_t ino) = 0;
  // The entry must be looked up again before its next use; the kernel keeps
  // it when the answer is the node it holds. A kernel that cannot expire an
  // entry alone gets it dropped instead.
  virtual int expire_entry(std::uint64_t parent, std::string_view name) = 0;
};

class Notifier {
 public:
  // How often notices held back for requests in flight are looked at again.
  static constexpr std::chrono::milliseconds recheck{2};

  // `in_flight`: the requests whose locks notices wait for; none when null.
  explicit Notifier(std::unique_ptr<Kernel> kernel, std::shared_ptr<const InFlight> in_flight = nullptr);
  // Stops the thread; batches not yet sent are dropped.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a batch; never blocks. Dropped after `stop`. Notices already
  // waiting are not sent twice.
  void post(Invalidations batch);
  // Finishes the batch being sent, drops the rest (held back ones too) and
  // joins the thread; later posts are dropped. Must come before the kernel
  // channel goes away.
  void stop();
  // Waits until every batch posted so far has been sent, held back notices
  // included (for tests).
  void settle();

 private:
  void loop();

  std::unique_ptr<Kernel> kernel_;
  std::shared_ptr<const InFlight> in_flight_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Invalidations> queue_;
  // Notices held back; the notifier thread's own.
  Invalidations waiting_;
  bool sending_ = false;
  bool holding_ = false;  // `waiting_` is not empty
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvel_linux::wire
