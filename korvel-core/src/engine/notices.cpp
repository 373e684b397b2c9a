// Echoes of our own changes told from foreign notices, and the doubts these
// leave on cached copies.

#include "korvel_core/engine/notices.hpp"

#include <string>
#include <vector>

namespace korvel_core::engine::notices {
namespace {

// The keys at and under `top`. Byte-wise order puts the descendants of p
// together, after "p/\x01" (no name begins with a lower byte); the root
// holds everything.
template <typename Map>
std::vector<RelPath> at_and_under(const Map& map, const RelPath& top) {
  std::vector<RelPath> out;
  if (top.is_root()) {
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  }
  if (map.contains(top)) out.push_back(top);
  for (auto it = map.lower_bound(top.join("\x01")); it != map.end() && it->first.is_descendant_of(top); ++it)
    out.push_back(it->first);
  return out;
}

// `path` with its leading `from` replaced by `to`.
RelPath rebased(const RelPath& path, const RelPath& from, const RelPath& to) {
  if (path == from) return to;
  std::string_view rest = path.str();
  rest.remove_prefix(from.is_root() ? 0 : from.str().size() + 1);
  return to.join(rest);
}

}  // namespace

void Notices::expect(const RelPath& path, Instant now) {
  expire(now);
  awaited_[path].push_back(now + echo_wait);
  deadlines_.emplace_back(now + echo_wait, path);
}

void Notices::unexpect(const RelPath& path) {
  auto it = awaited_.find(path);
  if (it == awaited_.end()) return;
  it->second.pop_back();
  if (it->second.empty()) awaited_.erase(it);
}

void Notices::heard(const RelPath& path, unsigned count, bool known, Instant now) {
  expire(now);
  if (auto it = awaited_.find(path); it != awaited_.end()) {
    // A file we are changing ourselves is one whose copy matters, even
    // before its first version is recorded.
    known = true;
    auto& echoes = it->second;
    while (count > 0 && !echoes.empty()) {
      echoes.pop_front();
      --count;
    }
    if (echoes.empty()) awaited_.erase(it);
  }
  if (count > 0 && known) doubted_.insert_or_assign(path, ++tick_);
}

void Notices::resolved(const RelPath& path, Tick since) {
  if (auto it = doubted_.find(path); it != doubted_.end() && it->second <= since) doubted_.erase(it);
}

void Notices::moved(const RelPath& from, const RelPath& to) {
  if (from == to) return;
  removed(to);
  for (const RelPath& old : at_and_under(doubted_, from)) {
    const Tick tick = doubted_.at(old);
    doubted_.erase(old);
    doubted_.insert_or_assign(rebased(old, from, to), tick);
  }
}

void Notices::removed(const RelPath& path) {
  for (const RelPath& p : at_and_under(doubted_, path)) doubted_.erase(p);
}

void Notices::clear() {
  awaited_.clear();
  deadlines_.clear();
  doubted_.clear();
}

std::size_t Notices::awaited() const {
  std::size_t n = 0;
  for (const auto& [path, echoes] : awaited_) n += echoes.size();
  return n;
}

void Notices::expire(Instant now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const RelPath& path = deadlines_.front().second;
    if (auto it = awaited_.find(path); it != awaited_.end()) {
      auto& echoes = it->second;
      while (!echoes.empty() && echoes.front() <= now) echoes.pop_front();
      if (echoes.empty()) awaited_.erase(it);
    }
    deadlines_.pop_front();
  }
}

}  // namespace korvel_core::engine::notices
