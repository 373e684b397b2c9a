// Attribute blocks and entry names as the SFTP backend reads them, and the
// names it gives its own files beside a target.

#include "korvel_core/remote/sftp/info.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "korvel_core/remote/names.hpp"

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

namespace {

// Marks the old file a replacing move keeps aside, apart from the upload's
// temporary file of the same target.
constexpr std::string_view aside_tag = ".korvel-aside";

std::string beside(std::string_view target, std::string_view tag) {
  const auto slash = target.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : target.substr(0, slash + 1);
  const std::string_view name = target.substr(folder.size());
  if (name.size() + tag.size() + temporary_suffix.size() <= name_limit)
    return fmt::format("{}{}{}{}", folder, name, tag, temporary_suffix);
  // The same at every run, so an upload tried again finds the temporary
  // file of the one before.
  const auto hash = names::digest(fmt::format("{}{}", name, tag));
  const auto kept = names::cut(name, name_limit - 1 - hash.size() - temporary_suffix.size());
  return fmt::format("{}{}.{}{}", folder, kept, hash, temporary_suffix);
}

}  // namespace

std::string upload_path(std::string_view target) { return beside(target, {}); }

std::string aside_path(std::string_view target) { return beside(target, aside_tag); }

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
