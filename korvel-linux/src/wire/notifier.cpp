// The thread that tells the kernel which cached entries and inodes went stale.

#include "korvel_linux/wire/notifier.hpp"

#include <system_error>

#include "korvel_core/log.hpp"

namespace korvel_linux::wire {
namespace {
constexpr std::string_view log_target = "korvel_linux::wire";
}

Invalidations collect(const InodeTable& table, const korvel_core::engine::RemoteChanges& changes) {
  Invalidations out;
  for (const auto& [path, ino] : table.by_path()) {
    if (!changes.affects(path)) continue;
    out.inodes.push_back(ino);
    if (path.is_root()) continue;
    if (auto parent = table.find(path.parent_or_root())) out.entries.emplace_back(*parent, std::string(path.name()));
  }
  return out;
}

Notifier::Notifier(std::unique_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {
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
  wake_.wait(lock, [&] { return stopping_ || (queue_.empty() && !sending_); });
}

void Notifier::loop() {
  for (;;) {
    Invalidations batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
    }
    for (auto ino : batch.inodes) {
      int rc = kernel_->inval_inode(ino);
      if (rc < 0) KLOG_DEBUG("watch invalidate inode {}: {}", ino, std::error_code(-rc, std::generic_category()).message());
    }
    for (const auto& [parent, name] : batch.entries) {
      int rc = kernel_->inval_entry(parent, name);
      if (rc < 0) KLOG_DEBUG("watch invalidate entry {}/{}: {}", parent, name, std::error_code(-rc, std::generic_category()).message());
    }
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
    }
    wake_.notify_all();
  }
}

}  // namespace korvel_linux::wire
