/*
 * Keeps a list of file transfers and a ring of per-second upload and download byte counts under
 * one mutex, and turns them into snapshots and display text. Each change bumps a version number,
 * so a watcher can tell a new snapshot from an old one. begin hands out the id that wire,
 * progress, mode and finish look up; an id no longer kept changes nothing but the version.
 */
#include "korvel_core/activity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace korvel_core::activity {

namespace {

std::int64_t system_seconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Activity::Activity() : Activity(Clock(system_seconds)) {}

Activity::Activity(Clock clock) : clock_(std::move(clock)) {}

std::uint64_t Activity::now() const {
  std::int64_t s = clock_();
  // A clock set before the epoch reads as second 0, so the ring index computed from it never comes
  // from a negative value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Linear search; every caller already holds mutex_.
Transfer* Activity::find(std::uint64_t id) {
  for (auto& t : inner_.transfers) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::uint64_t Activity::begin(std::string path, std::uint8_t direction, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  ++inner_.version;
  // Ids count up from 1.
  const std::uint64_t id = ++inner_.next_id;
  // New transfers go to the front, so at the cap the oldest one is dropped from the back, whether
  // it is still running or not.
  if (inner_.transfers.size() >= max_transfers) inner_.transfers.pop_back();
  Transfer t;
  t.path = std::move(path);
  t.id = id;
  t.total = total;
  t.direction = direction;
  inner_.transfers.push_front(std::move(t));
  return id;
}

void Activity::wire(std::uint64_t id, std::uint64_t bytes) {
  const std::uint64_t second = now();
  std::lock_guard lock(mutex_);
  ++inner_.version;
  Transfer* t = find(id);
  if (!t) return;
  t->wire += bytes;
  // Each second owns slot second % seconds; a slot still holding an older second is zeroed before
  // counting, so traffic at second 1000 and at second 1000 + seconds never adds up.
  Slot& slot = inner_.slots[second % seconds];
  if (slot.second != second) slot = Slot{second, 0, 0};
  (t->direction == upload ? slot.up : slot.down) += bytes;
}

void Activity::progress(std::uint64_t id, std::uint64_t done) {
  std::lock_guard lock(mutex_);
  ++inner_.version;
  if (Transfer* t = find(id)) t->done = done;
}

void Activity::mode(std::uint64_t id, std::uint8_t mode) {
  std::lock_guard lock(mutex_);
  ++inner_.version;
  if (Transfer* t = find(id)) t->mode = mode;
}

void Activity::finish(std::uint64_t id, const Expected<void, std::string>& result) {
  std::lock_guard lock(mutex_);
  ++inner_.version;
  Transfer* t = find(id);
  if (!t) return;
  if (result) {
    t->done = t->total;
    t->state = TransferState::Done{};
  } else {
    t->state = TransferState::Failed{result.error()};
  }
}

void Activity::clear() {
  std::lock_guard lock(mutex_);
  ++inner_.version;
  std::erase_if(inner_.transfers, [](const Transfer& t) { return !t.state.running(); });
}

Snapshot Activity::snapshot() const {
  const std::uint64_t current = now();
  Snapshot out;
  out.rates.reserve(seconds);
  std::lock_guard lock(mutex_);
  out.transfers.assign(inner_.transfers.begin(), inner_.transfers.end());
  // Counts back from seconds - 1 to 0, so the rates run oldest first and end with the current
  // second; a slot last written for another second counts as no traffic.
  for (std::uint64_t back = seconds; back-- > 0;) {
    // Seconds before the epoch carried no traffic.
    if (back > current) {
      out.rates.push_back({});
      continue;
    }
    const std::uint64_t second = current - back;
    const Slot& slot = inner_.slots[second % seconds];
    out.rates.push_back(slot.second == second ? Rate{slot.up, slot.down} : Rate{});
  }
  out.version = inner_.version;
  return out;
}

std::string fmt_compact(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{}B", bytes);
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Decimal units, capped at TB: 1,234,567 bytes gives 1234.567, then 1.2MB.
  while (value >= 1000.0 && unit < 3) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f}{}", value, units[unit]);
}

std::string rate_line(const Snapshot& snapshot) {
  const auto& rates = snapshot.rates;
  const std::size_t k = std::min<std::size_t>(rates.size(), 5);
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  // Averages the last five seconds, or fewer when the snapshot holds fewer.
  for (std::size_t i = rates.size() - k; i < rates.size(); ++i) {
    up += rates[i].up;
    down += rates[i].down;
  }
  // A snapshot always has 120 rates; an empty list reads as no traffic.
  if (k > 0) {
    up /= k;
    down /= k;
  }
  return fmt::format("↓{}/s ↑{}/s", fmt_compact(down), fmt_compact(up));
}

std::string sparkline(const Snapshot& snapshot, std::size_t width) {
  static constexpr std::string_view bars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  const auto& rates = snapshot.rates;
  const std::size_t n = std::min(width, rates.size());
  const auto first = rates.end() - static_cast<std::ptrdiff_t>(n);

  std::uint64_t max = 0;
  for (auto it = first; it != rates.end(); ++it) max = std::max(max, it->up + it->down);
  if (max == 0) max = 1;

  std::string out;
  out.reserve(n * 3);
  for (auto it = first; it != rates.end(); ++it) {
    const std::uint64_t v = it->up + it->down;
    if (v == 0) {
      out.push_back(' ');
      continue;
    }
    // Rounds 7v/max up: with max 100, v = 50 gives 350/100 = 3 remainder 50, so index 4; v = max
    // gives 7, and any nonzero v gets at least 1.
    std::uint64_t index = 7 * v / max + (7 * v % max != 0 ? 1 : 0);
    out.append(bars[std::min<std::uint64_t>(index, 7)]);
  }
  return out;
}

}  // namespace korvel_core::activity
