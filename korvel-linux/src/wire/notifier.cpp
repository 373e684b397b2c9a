// The thread that tells the kernel which cached entries and inodes went stale.

#include "korvel_linux/wire/notifier.hpp"

#include <functional>
#include <system_error>
#include <unordered_set>

#include "korvel_core/log.hpp"

namespace korvel_linux::wire {
namespace {
constexpr std::string_view log_target = "korvel_linux::wire";

struct EntryHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::string>& e) const {
    return std::hash<std::uint64_t>{}(e.first) * 31 + std::hash<std::string>{}(e.second);
  }
};

// Adds the notices of `batch` that `into` does not hold yet: a path changed
// again while its notice waits needs it once. A batch holds each notice
// once already (collect walks a map).
void merge(Invalidations& into, Invalidations batch) {
  if (into.inodes.empty() && into.entries.empty()) {
    into = std::move(batch);
    return;
  }
  std::unordered_set<std::uint64_t> inodes(into.inodes.begin(), into.inodes.end());
  for (auto ino : batch.inodes) {
    if (inodes.insert(ino).second) into.inodes.push_back(ino);
  }
  std::unordered_set<std::pair<std::uint64_t, std::string>, EntryHash> entries(into.entries.begin(),
                                                                               into.entries.end());
  for (auto& entry : batch.entries) {
    if (entries.insert(entry).second) into.entries.push_back(std::move(entry));
  }
}

// Moves the items `goes` picks from `from` to the end of `to`, keeping the
// order of both parts.
template <typename T, typename Pred>
void move_out(std::vector<T>& from, std::vector<T>& to, Pred goes) {
  std::vector<T> kept;
  for (auto& item : from) {
    if (goes(item)) {
      to.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  from = std::move(kept);
}
}  // namespace

Invalidations collect(const InodeTable& table, const korvel_core::engine::RemoteChanges& changes) {
  Invalidations out;
  table.for_each_path([&](const RelPath& path, std::uint64_t ino) {
    if (!changes.affects(path)) return;
    out.inodes.push_back(ino);
    if (path.is_root()) return;
    if (auto parent = table.find(path.parent_or_root())) out.entries.emplace_back(*parent, std::string(path.name()));
  });
  return out;
}

Invalidations take_ready(Invalidations& pending, const std::function<bool(std::uint64_t)>& held) {
  Invalidations ready;
  move_out(pending.inodes, ready.inodes, [&](std::uint64_t ino) { return !held(ino); });
  move_out(pending.entries, ready.entries, [&](const auto& entry) { return !held(entry.first); });
  return ready;
}

Notifier::Notifier(std::unique_ptr<Kernel> kernel, std::shared_ptr<const InFlight> in_flight)
    : kernel_(std::move(kernel)), in_flight_(std::move(in_flight)) {
  thread_ = std::thread([this] { loop(); });
}

Notifier::~Notifier() { stop(); }

void Notifier::post(Invalidations batch) {
  if (batch.inodes.empty() && batch.entries.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(batch));
  }
  wake_.notify_all();
}

void Notifier::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Notifier::settle() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return stopping_ || (queue_.empty() && !sending_ && !holding_); });
}

void Notifier::loop() {
  const auto held = [this](std::uint64_t ino) { return in_flight_ && in_flight_->holds(ino); };
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Held back notices are looked at again after a short while; a stop
      // or a new batch ends the wait at once.
      const auto news = [&] { return stopping_ || !queue_.empty(); };
      if (waiting_.inodes.empty() && waiting_.entries.empty()) {
        wake_.wait(lock, news);
      } else {
        wake_.wait_for(lock, recheck, news);
      }
      if (stopping_) return;
      while (!queue_.empty()) {
        merge(waiting_, std::move(queue_.front()));
        queue_.pop_front();
      }
      sending_ = true;
    }
    Invalidations batch = take_ready(waiting_, held);
    for (auto ino : batch.inodes) {
      int rc = kernel_->inval_inode(ino);
      if (rc < 0) KLOG_DEBUG("watch invalidate inode {}: {}", ino, std::error_code(-rc, std::generic_category()).message());
    }
    for (const auto& [parent, name] : batch.entries) {
      int rc = kernel_->expire_entry(parent, name);
      if (rc < 0) KLOG_DEBUG("watch expire entry {}/{}: {}", parent, name, std::error_code(-rc, std::generic_category()).message());
    }
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
      holding_ = !waiting_.inodes.empty() || !waiting_.entries.empty();
    }
    wake_.notify_all();
  }
}

}  // namespace korvel_linux::wire
