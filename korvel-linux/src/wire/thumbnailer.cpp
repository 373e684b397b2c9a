// Who may open what when the caller is a thumbnail generator.

#include "korvel_linux/wire/thumbnailer.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "korvel_core/utf8.hpp"

namespace korvel_linux::wire {

// Reads the /proc/<pid>/exe link and keeps only its last component; a link that can't be read
// (process gone, or no permission), an empty name or invalid UTF-8 all yield nothing.
std::optional<std::string> executable_name(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  if (name.empty() || !korvel_core::utf8::valid(name)) return std::nullopt;
  return name;
}

bool is_thumbnailer(std::string_view executable) {
  // A suffix match, so any name ending in "thumbnailer" counts, plus the exact name tumblerd;
  // unlike is_image, case matters here.
  return executable.ends_with("thumbnailer") || executable == "tumblerd";
}

bool is_image(std::string_view name) {
  std::string lower(name);
  // Only ASCII A-Z are lowered, so "PHOTO.JPG" matches ".jpg"; every other byte, UTF-8 included,
  // passes through unchanged.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  return lower.ends_with(".jpg") || lower.ends_with(".jpeg") || lower.ends_with(".png");
}

}  // namespace korvel_linux::wire
