// The cache tree: the cache folder's creation, cache-copy paths that stay
// inside it, and the two notices through which the engine reaches it.

#include "korvel_linux/adapter/cache_tree.hpp"

#include <sys/stat.h>

#include <climits>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "korvel_core/remote/names.hpp"

namespace korvel_linux::adapter {
namespace {

namespace fs = std::filesystem;

IoError os_error(const std::error_code& ec) { return IoError::os(ec.value()); }

// Creates `dir` and its missing parents with mode 0700; an existing `dir`
// that others may enter is made owner-only.
Expected<void, IoError> make_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = make_private_folder(dir.parent_path());
    if (!parent) return parent;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    err = errno;
  }
  if (err != EEXIST) return korvel_core::unexpected(IoError::os(err));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return korvel_core::unexpected(IoError::os(errno));
  if (!S_ISDIR(st.st_mode)) return korvel_core::unexpected(IoError::os(ENOTDIR));
  return {};
}

}  // namespace

Expected<CacheTree, IoError> CacheTree::create(const fs::path& data_dir, std::shared_ptr<const Clock> clock) {
  fs::path root = data_dir / cache_folder_name;
  auto made = make_private_folder(root);
  if (!made) return korvel_core::unexpected(std::move(made).error());
  // A folder left by an earlier run may have been made with the default
  // mode, which lets other local users read the cached copies.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return korvel_core::unexpected(IoError::os(errno));
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), st.st_mode & 0700) != 0) {
    return korvel_core::unexpected(IoError::os(errno));
  }
  return CacheTree(std::move(root), data_dir / ledger_file_name, std::make_shared<Listings>(std::move(clock)));
}

Expected<fs::path, IoError> CacheTree::copy_of(const RelPath& rel) const {
  fs::path out = root_;
  std::string_view rest = rel.str();
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!korvel_core::remote::names::is_safe(piece)) {
      return korvel_core::unexpected(IoError::with_text(EINVAL, "path component cannot name a cache copy"));
    }
    if (piece.size() > NAME_MAX) return korvel_core::unexpected(IoError::os(ENAMETOOLONG));
    out /= piece;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // The cache folder lies deeper than the mount point most of the time, so
  // a name the mount takes may still be too long here; refused up front, it
  // never reaches the journal.
  if (out.native().size() >= PATH_MAX) return korvel_core::unexpected(IoError::os(ENAMETOOLONG));
  return out;
}

Expected<void, IoError> CacheTree::relocate(const RelPath& from, const RelPath& to) const {
  if (from.is_root() || to.is_root()) return korvel_core::unexpected(IoError::os(EINVAL));
  auto source = copy_of(from);
  if (!source) return korvel_core::unexpected(std::move(source).error());
  auto target = copy_of(to);
  if (!target) return korvel_core::unexpected(std::move(target).error());

  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return korvel_core::unexpected(os_error(ec));
  fs::rename(*source, *target, ec);
  if (ec) return korvel_core::unexpected(os_error(ec));
  return {};
}

void CacheTree::settled(const RelPath& rel, std::optional<fs::file_time_type>) const {
  // The server holds the path as this run knows it: a tombstone of its name
  // (a local removal the server did not take) must not hide it, and a
  // listing fetched before now must not leave it out.
  metadata_->settled(rel);
}

void CacheTree::removed(const RelPath& rel) const { metadata_->reached(rel); }

}  // namespace korvel_linux::adapter
