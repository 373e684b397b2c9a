// Which inodes' cached pages are still the bytes of their cache copies.

#include "korvel_linux/wire/contents.hpp"

#include <sys/stat.h>

namespace korvel_linux::wire {
namespace {

std::int64_t ns(const ::timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<CopyId> identity(const struct ::stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return CopyId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<CopyId> settled_identity(const struct ::stat& st, const ::timespec& now) {
  const auto settled =
      std::chrono::duration_cast<std::chrono::nanoseconds>(st.st_ctim.tv_nsec != 0 ? settled_after_fine : settled_after)
          .count();
  if (ns(now) - ns(st.st_ctim) < settled) return std::nullopt;
  return identity(st);
}

std::optional<CopyId> settled_identity(const std::filesystem::path& copy) {
  struct ::stat st {};
  if (::stat(copy.c_str(), &st) != 0) return std::nullopt;
  // Read after the file: a change stamped after the look at the file is
  // stamped no earlier than this.
  ::timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
  return settled_identity(st, now);
}

std::optional<CopyId> identity(int fd) {
  struct ::stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return identity(st);
}

std::optional<CopyId> identity(const std::filesystem::path& copy) {
  struct ::stat st {};
  if (::stat(copy.c_str(), &st) != 0) return std::nullopt;
  return identity(st);
}

bool Contents::open(std::uint64_t ino, std::optional<CopyId> copy) {
  std::lock_guard lock(mutex_);
  Record& record = records_[ino];
  const bool keep = copy && record.source == copy;
  // Dropped at this open, the pages come back from the copy alone, unless
  // another handle may still be served something else.
  if (!keep) record.source = record.handles == 0 ? copy : std::nullopt;
  ++record.handles;
  return keep;
}

void Contents::read(std::uint64_t ino, const std::optional<CopyId>& source) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(ino);
  if (it == records_.end()) return;
  if (!source || it->second.source != source) it->second.source.reset();
}

void Contents::release(std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(ino);
  if (it == records_.end() || it->second.handles == 0) return;
  --it->second.handles;
}

void Contents::forget(std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(ino);
  if (it != records_.end() && it->second.handles == 0) records_.erase(it);
}

std::size_t Contents::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace korvel_linux::wire
