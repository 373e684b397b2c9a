/*
 * Packs a folder listing that arrives sorted by name into one string holding every name and a
 * vector of fixed-size records, each with the name's offset, a one-byte length and a flag byte.
 * Lookups binary-search the records by name. Erasing only marks a record, and `count_` tracks the
 * records still live. `infos` rebuilds full `FileInfo` values for the live records, in name order.
 */
#include "korvel_linux/adapter/children.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace korvel_linux::adapter {
namespace {

// Flag bits for one byte per record: whether the optional size and mtime are present, plus each
// bool field. `flags_of` and `info_of` must stay in step.
enum Flag : std::uint8_t {
  has_size = 1 << 0,
  has_mtime = 1 << 1,
  is_dir = 1 << 2,
  can_read = 1 << 3,
  can_write = 1 << 4,
  can_rename = 1 << 5,
  can_move = 1 << 6,
  can_delete = 1 << 7,
};

std::uint8_t flags_of(const FileInfo& f) {
  std::uint8_t out = 0;
  auto set = [&](bool on, Flag flag) {
    if (on) out |= flag;
  };
  set(f.size.has_value(), has_size);
  set(f.mtime.has_value(), has_mtime);
  set(f.is_dir, is_dir);
  set(f.can_read, can_read);
  set(f.can_write, can_write);
  set(f.can_rename, can_rename);
  set(f.can_move, can_move);
  set(f.can_delete, can_delete);
  return out;
}

}  // namespace

// The input must be ordered the way `std::string_view` compares, because `position`
// binary-searches it. A name longer than 255 bytes cannot fit `name_length`, so its entry is
// skipped and can never be found.
Children::Children(const std::vector<FileInfo>& sorted) {
  std::size_t bytes = 0;
  for (const auto& f : sorted) bytes += f.name.size();
  names_.reserve(bytes);
  records_.reserve(sorted.size());
  for (const auto& f : sorted) {
    if (f.name.size() > std::numeric_limits<std::uint8_t>::max()) continue;
    Record r{};
    r.size = f.size.value_or(0);
    // A missing mtime is stored as 0. The `has_mtime` bit tells it apart from a real zero, and
    // `info_of` rebuilds the time from the same clock's duration.
    r.mtime = f.mtime ? f.mtime->time_since_epoch().count() : 0;
    r.name_at = static_cast<std::uint32_t>(names_.size());
    r.name_length = static_cast<std::uint8_t>(f.name.size());
    r.flags = flags_of(f);
    names_ += f.name;
    records_.push_back(r);
  }
  count_ = records_.size();
}

// Erased records stay in place, so the order still holds for `lower_bound`. A match that is erased
// counts as absent: with records "a", "b" (erased) and "c", `position("b")` gives nullopt.
std::optional<std::size_t> Children::position(std::string_view name) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), name,
                             [&](const Record& r, std::string_view n) { return name_of(r) < n; });
  if (it == records_.end() || it->erased || name_of(*it) != name) return std::nullopt;
  return static_cast<std::size_t>(it - records_.begin());
}

FileInfo Children::info_of(const Record& r) const {
  using Clock = std::chrono::system_clock;
  FileInfo f;
  f.name = std::string(name_of(r));
  if (r.flags & has_size) f.size = r.size;
  if (r.flags & has_mtime) f.mtime = Clock::time_point(Clock::duration(r.mtime));
  f.is_dir = r.flags & is_dir;
  f.can_read = r.flags & can_read;
  f.can_write = r.flags & can_write;
  f.can_rename = r.flags & can_rename;
  f.can_move = r.flags & can_move;
  f.can_delete = r.flags & can_delete;
  return f;
}

std::optional<FileInfo> Children::find(std::string_view name) const {
  if (auto i = position(name)) return info_of(records_[*i]);
  return std::nullopt;
}

// Gives false for a missing or already-erased name, so `count_` drops only once per name.
bool Children::erase(std::string_view name) {
  auto i = position(name);
  if (!i) return false;
  // Marked rather than removed: taking a record out of the middle would
  // move the rest, for every delete in a large folder.
  records_[*i].erased = true;
  --count_;
  return true;
}

// `count_` is exactly the number of unerased records, so the reserve fits.
std::vector<FileInfo> Children::infos() const {
  std::vector<FileInfo> out;
  out.reserve(count_);
  for (const auto& r : records_)
    if (!r.erased) out.push_back(info_of(r));
  return out;
}

}  // namespace korvel_linux::adapter
