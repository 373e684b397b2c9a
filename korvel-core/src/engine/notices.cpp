// Which change reports were not our own.

#include "engine/notices.hpp"

namespace korvel_core::engine {

// An Http error counts as a failure on the way, so not a refusal; an Api error counts as one only
// when it carries a status; any other error kind counts as a refusal.
bool refused(const remote::error::Error& error) {
  if (error.is<remote::error::Http>()) return false;
  if (const auto* api = std::get_if<remote::error::Api>(&error.v)) return api->status.has_value();
  return true;
}

// Callers hold m_. Times are appended in order, so popping from the front drops a path's stale
// expectations. With now at 100s and times 60s and 75s, 60s is 40s old and goes, while 75s stays.
void Notices::lapse(Clock::time_point now) {
  for (auto it = expected_.begin(); it != expected_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() > patience) times.pop_front();
    it = times.empty() ? expected_.erase(it) : std::next(it);
  }
}

void Notices::expect(const RelPath& path, Clock::time_point now) {
  std::lock_guard lock(m_);
  lapse(now);
  expected_[path].push_back(now);
}

// Takes back the latest expectation; a path with none is left alone.
void Notices::withdraw(const RelPath& path) {
  std::lock_guard lock(m_);
  auto it = expected_.find(path);
  if (it == expected_.end()) return;
  it->second.pop_back();
  if (it->second.empty()) expected_.erase(it);
}

// Each report uses up the oldest waiting expectation. If a path is reported 3 times against 2
// expectations, 1 is left and the path is returned.
std::vector<RelPath> Notices::heard(const std::map<RelPath, unsigned>& reports, Clock::time_point now) {
  std::vector<RelPath> theirs;
  std::lock_guard lock(m_);
  lapse(now);
  for (const auto& [path, count] : reports) {
    unsigned left = count;
    if (auto it = expected_.find(path); it != expected_.end()) {
      auto& times = it->second;
      while (left > 0 && !times.empty()) {
        times.pop_front();
        --left;
      }
      if (times.empty()) expected_.erase(it);
    }
    if (left > 0) theirs.push_back(path);
  }
  return theirs;
}

void Notices::doubt(const std::vector<RelPath>& paths) {
  std::lock_guard lock(m_);
  // Each path gets a fresh, higher mark, which replaces any older one.
  for (const auto& path : paths) doubted_[path] = ++marks_;
}

std::uint64_t Notices::mark() const {
  std::lock_guard lock(m_);
  return marks_;
}

bool Notices::doubted(const RelPath& path) const {
  std::lock_guard lock(m_);
  return doubted_.contains(path);
}

// Clears only a doubt raised at or before `since`. If `mark()` gave 5 and a report then doubted
// the path with 6, `settle` with 5 keeps it.
void Notices::settle(const RelPath& path, std::uint64_t since) {
  std::lock_guard lock(m_);
  if (auto it = doubted_.find(path); it != doubted_.end() && it->second <= since) doubted_.erase(it);
}

}  // namespace korvel_core::engine
