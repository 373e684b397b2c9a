#pragma once
// Notices: which of the server's change reports were not our own.
//
// The server can only refuse a save, a removal or a move over a file whose
// time (in whole seconds) and size differ from the version the client names.
// Another client's change in the same second as our own last save, with the
// same size, passes that test; the change stream still reports it. Every
// request of ours that changes a path brings one report back, so reports
// beyond the ones we are waiting for are somebody else's: their paths are
// doubted until a fetch or a comparison of content settles them.
//
// Pure bookkeeping under its own lock; the engine asks it, its callers feed it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "korvel_core/path.hpp"
#include "korvel_core/remote/error.hpp"

namespace korvel_core::engine {

using path::RelPath;

// Whether the server answered a request with a refusal, so that the change
// it asked for was not made; a failure on the way leaves that open.
bool refused(const remote::error::Error& error);

class Notices {
 public:
  using Clock = std::chrono::steady_clock;
  // A report comes within a few seconds of the change; an expectation
  // whose report never came (a request that failed before the server
  // stored it, a stream that was down meanwhile) lapses after this.
  static constexpr std::chrono::seconds patience{30};

  // Our own request is about to change `path` on the server.
  void expect(const RelPath& path, Clock::time_point now = Clock::now());
  // The server refused it: no report comes.
  void withdraw(const RelPath& path);
  // A batch of reports, each path with how many times it was reported;
  // answers the paths reported more often than our requests explain.
  std::vector<RelPath> heard(const std::map<RelPath, unsigned>& reports, Clock::time_point now = Clock::now());
  // Someone else changed these paths.
  void doubt(const std::vector<RelPath>& paths);

  // A mark taken before reading the server's state of a path; `settle`
  // with it clears only doubts that were raised before it was taken.
  std::uint64_t mark() const;
  bool doubted(const RelPath& path) const;
  void settle(const RelPath& path, std::uint64_t since);

 private:
  void lapse(Clock::time_point now);

  mutable std::mutex m_;
  std::map<RelPath, std::deque<Clock::time_point>> expected_;
  // Doubted paths with the mark of their latest report.
  std::map<RelPath, std::uint64_t> doubted_;
  std::uint64_t marks_ = 0;
};

}  // namespace korvel_core::engine
