// Attribute blocks and entry names as the SFTP backend reads them.

#include "korvel_core/remote/sftp/info.hpp"

#include <chrono>

namespace korvel_core::remote::sftp {

bool is_dir(const packets::Attrs& attrs) {
  return attrs.permissions && (*attrs.permissions & packets::type_mask) == packets::type_dir;
}

bool is_link(const packets::Attrs& attrs) {
  return attrs.permissions && (*attrs.permissions & packets::type_mask) == packets::type_link;
}

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool hidden_name(std::string_view name) { return !usable_name(name) || name.ends_with(temporary_suffix); }

file::FileInfo info(std::string_view path, const packets::Attrs& attrs) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  file::FileInfo out;
  out.name = std::string(path);
  out.is_dir = is_dir(attrs);
  if (!out.is_dir) out.size = attrs.size.value_or(0);
  if (attrs.times) out.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(attrs.times->mtime));
  return out;
}

}  // namespace korvel_core::remote::sftp
