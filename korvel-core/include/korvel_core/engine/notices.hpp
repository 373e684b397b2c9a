#pragma once
// Notices: tells the server's change notices that echo this client's own
// changes from those of changes made elsewhere, and keeps the files a foreign
// notice named as doubted until their content is fetched or sent again.
//
// The server's versions are told apart by size and whole-second time only,
// so a change made elsewhere in the same second as one of ours, with the
// same size, leaves no trace but its notice: without a doubt, the cached copy
// would pass for current and the next upload's precondition would let it
// replace that change unseen. Every change of ours is awaited as one notice
// at the path it lands on; notices beyond those are foreign. Kept in memory
// only, under the engine's state lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "korvel_core/engine/clock.hpp"
#include "korvel_core/path.hpp"

namespace korvel_core::engine::notices {

using clock::Instant;
using path::RelPath;

// A notice comes within this long of the change, or not at all (the stream
// was down and its missed events were dropped): an echo awaited longer
// would take the place of a foreign notice.
inline constexpr clock::Duration echo_wait = std::chrono::seconds(60);

class Notices {
 public:
  // Orders doubts: each one is numbered above every number handed out before.
  using Tick = std::uint64_t;

  // One change of ours is about to land at `path` on the server; its notice
  // may come before the answer does.
  void expect(const RelPath& path, Instant now);
  // The change awaited last at `path` did not land (refused or failed).
  void unexpect(const RelPath& path);
  // `count` notices say `path` holds new content; those no awaited echo
  // explains doubt it when `known` (the ledger holds a version of it, or
  // local content of it) or when an echo is awaited there. Other files
  // have no copy a doubt could concern, and a flood of foreign notices must
  // not grow the doubts without bound.
  void heard(const RelPath& path, unsigned count, bool known, Instant now);

  bool doubted(const RelPath& path) const { return doubted_.contains(path); }
  // The number of the latest doubt: work that starts now sees every doubt
  // up to it.
  Tick tick() const { return tick_; }
  // The content at `path` was fetched from the server, or the server was
  // found to hold ours, by work that started at `since`: the doubts it saw
  // are resolved, later ones stay.
  void resolved(const RelPath& path, Tick since);
  // The server moved `from` (a file or a folder) to `to`: the doubts at and
  // under it go with it; doubts at and under `to` give way.
  void moved(const RelPath& from, const RelPath& to);
  // The server removed `path` with everything under it.
  void removed(const RelPath& path);
  void clear();
  // The echoes still awaited, of every path.
  std::size_t awaited() const;

 private:
  void expire(Instant now);

  // Per path, the deadlines of its awaited echoes, oldest first.
  std::map<RelPath, std::deque<Instant>> awaited_;
  // Every awaited echo in the order of its deadline, for expiry.
  std::deque<std::pair<Instant, RelPath>> deadlines_;
  std::map<RelPath, Tick> doubted_;
  Tick tick_ = 0;
};

}  // namespace korvel_core::engine::notices
