#include "korvel_core/remote/names.hpp"

#include "korvel_core/log.hpp"
#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::names {
namespace {
constexpr std::string_view log_target = "korvel_core::remote::names";
}

bool is_safe(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<file::FileInfo> drop_unsafe(std::vector<file::FileInfo> entries, std::string_view folder) {
  std::vector<file::FileInfo> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    if (is_safe(entry.name)) {
      kept.push_back(std::move(entry));
    } else {
      // Quoted: the name may hold control bytes that must not reach the log raw.
      KLOG_WARN("listing of {}: skipping entry with unusable name {}", error::debug_quote(folder),
                error::debug_quote(entry.name));
    }
  }
  return kept;
}

}  // namespace korvel_core::remote::names
