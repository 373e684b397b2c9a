// Which landings of a download the kernel must be told of.

#include "korvel_linux/wire/landings.hpp"

namespace korvel_linux::wire {

void Landings::opening(std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  ++records_[ino].opening;
}

void Landings::told(std::uint64_t ino, std::optional<FileSpot> file, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  Record& record = records_[ino];
  if (record.opening > 0) --record.opening;
  record.untold = false;
  record.file = file;
  record.size = size;
}

bool Landings::abandoned(std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(ino);
  if (it == records_.end()) return false;
  Record& record = it->second;
  if (record.opening > 0) --record.opening;
  // Another open under way tells the kernel for all.
  if (record.opening > 0 || !record.untold) return false;
  record.untold = false;
  record.file.reset();
  return true;
}

void Landings::read(std::uint64_t ino, const std::optional<FileSpot>& source) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(ino);
  if (it == records_.end() || !it->second.file) return;
  if (!source || *source != *it->second.file) it->second.file.reset();
}

bool Landings::landed(std::uint64_t ino, const FileSpot& file, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(ino);
  if (it == records_.end()) return true;
  Record& record = it->second;
  if (record.opening > 0) {
    record.untold = true;
    return false;
  }
  const bool known = record.file && *record.file == file && record.size == size;
  // Told or not, the kernel is to hold this copy's pages and size from now
  // on; a later landing is another file.
  record.file = file;
  record.size = size;
  return !known;
}

void Landings::forget(std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(ino);
  if (it != records_.end() && it->second.opening == 0) records_.erase(it);
}

}  // namespace korvel_linux::wire
