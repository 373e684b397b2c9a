#pragma once
// XattrDb: the extended attributes that applications set on files and
// folders of the mount. They never go to the server: the whole set lives in
// memory and is written to `xattr.json` in the data folder after each
// change, owner-only, since values may be private.
//
// File form: one compact JSON object; member names are the paths (the root
// is the empty text), each member an object from attribute name to the
// value's bytes as an array of decimal numbers, everything in byte order.
// The pin attribute is the adapter's and is never stored here.
//
// Every operation holds one mutex for its whole run, saving included, so the
// file always holds a set that existed.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_core/path.hpp"

namespace korvel_linux::xattr {

using korvel_core::path::RelPath;

inline constexpr const char* file_name = "xattr.json";
// The setxattr flags.
inline constexpr int create_flag = 0x1;   // fail when the attribute exists
inline constexpr int replace_flag = 0x2;  // fail when it does not

class XattrDb {
 public:
  // Attribute name (with its namespace, e.g. user.comment) to value bytes.
  using Attributes = std::map<std::string, std::string, std::less<>>;
  using Map = std::map<RelPath, Attributes>;

  // Reads the store from `path`. A file that cannot be read gives an empty
  // store silently; one that is not a valid store gives an empty store and a
  // warning, and stays until the next save replaces it.
  static XattrDb open(std::filesystem::path path);
  static std::shared_ptr<XattrDb> open_shared(std::filesystem::path path);
  XattrDb(const XattrDb&) = delete;
  XattrDb& operator=(const XattrDb&) = delete;

  std::optional<std::string> get(const RelPath& path, std::string_view name) const;
  // Stores `value` under `name`: 0, or EEXIST with `create_flag` when the
  // attribute exists, ENODATA with `replace_flag` when it does not, EINVAL
  // for a path or name that is not UTF-8 (it could not be saved).
  int set(const RelPath& path, std::string_view name, std::string_view value, int flags);
  // The path's attribute names, each followed by a NUL byte, in name order.
  std::string list(const RelPath& path) const;
  // 0, or ENODATA when the path has no such attribute.
  int remove(const RelPath& path, std::string_view name);
  // `path` was deleted: drops its attributes and those below it.
  void forget(const RelPath& path);
  // `from` was renamed to `to`: what `to` held goes, and the attributes at
  // and below `from` move to the same places below `to`.
  void remap(const RelPath& from, const RelPath& to);
  // A folder's content now stands under `to`: as `remap` when anything is
  // kept at or below `from`, else nothing (it followed already), so that a
  // second call, or one after a stop, loses nothing.
  void follow(const RelPath& from, const RelPath& to);
  // Sign-out: drops every attribute and stops saving, so the removed file
  // is never written again by this store.
  void retire();

  // A copy of everything, for inspection.
  Map snapshot() const;

 private:
  XattrDb(std::filesystem::path path, Map map) : path_(std::move(path)), map_(std::move(map)) {}
  static Map read(const std::filesystem::path& path);
  // With the lock held; true when anything changed.
  bool remap_locked(const RelPath& from, const RelPath& to);
  // With the lock held. A failure is logged; memory stays ahead of the file
  // until a later save succeeds.
  void save() const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Map map_;
  bool retired_ = false;
};

}  // namespace korvel_linux::xattr
