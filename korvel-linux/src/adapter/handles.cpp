// The open-file table.

#include "korvel_linux/adapter/handles.hpp"

#include <utility>

namespace korvel_linux::adapter {

// Each open takes the next number under the lock and stores the path, file, writable flag,
// download reader and writer value as one entry.
std::uint64_t Handles::open(const RelPath& path, std::shared_ptr<File> file, bool writable,
                            std::shared_ptr<korvel_core::engine::download::Reader> download,
                            std::uint64_t writer) {
  std::lock_guard lock(mutex_);
  // Numbers are handed out in increasing order, so a closed handle's number is not given again
  // before the 64-bit counter wraps.
  const std::uint64_t number = ++next_;
  entries_.insert_or_assign(number, Handle{path, std::move(file), writable, std::move(download), writer});
  return number;
}

std::shared_ptr<File> Handles::get(std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(number);
  // An unknown or already closed number yields a null pointer, not an error, so callers must check
  // it.
  return it == entries_.end() ? nullptr : it->second.file;
}

std::shared_ptr<korvel_core::engine::download::Reader> Handles::download(std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(number);
  return it == entries_.end() ? nullptr : it->second.download;
}

std::optional<Handle> Handles::find(std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return std::nullopt;
  // A copy of the whole entry is returned, usable after the lock is released.
  return it->second;
}

void Handles::set(std::uint64_t number, std::shared_ptr<File> file) {
  // Whichever file is let go (the replaced one, or the given one for a
  // closed handle) is released after the lock, since that may close it.
  std::shared_ptr<File> released = std::move(file);
  std::lock_guard lock(mutex_);
  // With no entry for the number, the given file is simply dropped when released goes out of
  // scope.
  if (auto it = entries_.find(number); it != entries_.end()) std::swap(it->second.file, released);
}

std::optional<Handle> Handles::close(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return std::nullopt;
  // The entry is moved out before erasing, so the caller receives its file and reader and drops
  // the last references outside the lock.
  Handle out = std::move(it->second);
  entries_.erase(it);
  return out;
}

}  // namespace korvel_linux::adapter
