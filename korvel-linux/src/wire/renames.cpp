// Keeps the mount's requests that act on a path apart from the renames
// that move it.

#include "korvel_linux/wire/renames.hpp"

#include <algorithm>
#include <utility>

namespace korvel_linux::wire {
namespace {

bool any_within(const std::vector<RelPath>& paths, const std::vector<RelPath>& dirs) {
  return std::ranges::any_of(paths, [&](const RelPath& p) {
    return std::ranges::any_of(dirs, [&](const RelPath& dir) { return p.is_within(dir); });
  });
}

}  // namespace

Renames::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Renames::Hold& Renames::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Renames::Hold::~Hold() { release(); }

void Renames::Hold::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->leave(id_);
}

bool Renames::kept_out(std::uint64_t id, const Entry& entry) const {
  for (const auto& [other_id, other] : entries_) {
    if (other_id == id) continue;
    if (!entry.move) {
      // A request waits for every rename of a folder above it, also one
      // still waiting for its turn: else such a rename could wait for ever.
      if (other.move && any_within(entry.paths, other.paths)) return true;
    } else if (other.move) {
      // Renames of overlapping names go in the order they came.
      if (other_id < id && (any_within(entry.paths, other.paths) || any_within(other.paths, entry.paths)))
        return true;
    } else if (other.admitted && any_within(other.paths, entry.paths)) {
      return true;
    }
  }
  return false;
}

Renames::Acting Renames::act(const std::function<Paths()>& name) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Paths paths = name();
    if (!paths) return {Hold(), std::move(paths)};
    Entry entry{*paths, false, true};
    if (!kept_out(0, entry)) {
      const std::uint64_t id = next_++;
      entries_.emplace(id, std::move(entry));
      return {Hold(this, id), std::move(paths)};
    }
    changed_.wait(lock);
  }
}

Renames::Acting Renames::move(const std::function<Paths()>& name) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_++;
  auto& entry = entries_[id];
  entry.move = true;
  for (;;) {
    // Named again each round: a rename ahead of it may have moved them.
    Paths paths = name();
    if (!paths) {
      entries_.erase(id);
      changed_.notify_all();
      return {Hold(), std::move(paths)};
    }
    // Requests kept out by the names it had may go on now.
    const bool renamed = entry.paths != *paths;
    entry.paths = *paths;
    if (renamed) changed_.notify_all();
    if (!kept_out(id, entry)) {
      entry.admitted = true;
      return {Hold(this, id), std::move(paths)};
    }
    changed_.wait(lock);
  }
}

void Renames::leave(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  changed_.notify_all();
}

}  // namespace korvel_linux::wire
