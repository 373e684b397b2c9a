#include "korvel_core/remote/names.hpp"

#include <algorithm>
#include <cstdint>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::names {
namespace {

constexpr std::string_view log_target = "korvel_core::remote::names";

// A listing of many thousands of bad entries would otherwise flood the log
// at every fetch.
constexpr std::size_t logged_one_by_one = 16;

// Quoted, since the name may hold control bytes that must not reach the log
// raw; a name past any usable length is shown by its start and its length.
std::string shown(std::string_view name) {
  if (name.size() <= max_bytes) return error::debug_quote(name);
  return fmt::format("{}... ({} bytes)", error::debug_quote(name.substr(0, 64)), name.size());
}

enum class Fate : std::uint8_t { kept, unusable, repeated };

}  // namespace

bool is_safe(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_child(std::string_view name) { return name.size() <= max_bytes && is_safe(name); }

std::vector<file::FileInfo> children(std::vector<file::FileInfo> entries, std::string_view folder) {
  const std::size_t n = entries.size();
  std::vector<Fate> fates(n, Fate::kept);
  // The usable entries in name order, equal names in listing order: every
  // entry after the first of its name is a repeat. Sorting positions keeps
  // the names where they are.
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_child(entries[i].name))
      order.push_back(i);
    else
      fates[i] = Fate::unusable;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = entries[a].name.compare(entries[b].name);
    return c < 0 || (c == 0 && a < b);
  });
  for (std::size_t k = 1; k < order.size(); ++k)
    if (entries[order[k]].name == entries[order[k - 1]].name) fates[order[k]] = Fate::repeated;
  order = {};

  std::size_t unusable = 0, repeated = 0, kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    switch (fates[i]) {
      case Fate::kept:
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
        break;
      case Fate::unusable:
        if (++unusable <= logged_one_by_one)
          KLOG_WARN("listing of {}: skipping entry with unusable name {}", error::debug_quote(folder),
                    shown(entries[i].name));
        break;
      case Fate::repeated:
        if (++repeated <= logged_one_by_one)
          KLOG_DEBUG("listing of {}: skipping repeated entry {}", error::debug_quote(folder),
                     shown(entries[i].name));
        break;
    }
  }
  if (unusable > logged_one_by_one)
    KLOG_WARN("listing of {}: skipping {} more entries with unusable names", error::debug_quote(folder),
              unusable - logged_one_by_one);
  if (repeated > logged_one_by_one)
    KLOG_DEBUG("listing of {}: skipping {} more repeated entries", error::debug_quote(folder),
               repeated - logged_one_by_one);
  entries.resize(kept);
  return entries;
}

std::string_view cut(std::string_view name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  while (bytes > 0 && (static_cast<unsigned char>(name[bytes]) & 0xc0) == 0x80) --bytes;
  return name.substr(0, bytes);
}

std::string digest(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3u;
  return fmt::format("{:016x}", h);
}

}  // namespace korvel_core::remote::names
