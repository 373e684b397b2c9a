// The extended-attribute store and its file.

#include "korvel_linux/xattr.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "korvel_core/log.hpp"
#include "korvel_core/utf8.hpp"
#include "korvel_core/write_atomic.hpp"
#include "korvel_linux/adapter/utils.hpp"

namespace korvel_linux::xattr {
namespace {

// Keeps the extended attributes of each path in memory behind one mutex and mirrors every change
// into a JSON file. In that file each path maps to an object of attribute names, and each value is
// an array of byte numbers. read and open load the file once; when the reader returns no text, or
// the text does not parse, the store starts empty. set, remove, forget, remap and follow change
// the map under the lock and then call save, which rewrites the whole file. After retire the map
// is cleared and save writes nothing, so later changes live only in memory.
constexpr std::string_view log_target = "korvel_linux::xattr";

using json = nlohmann::json;

// Callers' flags are the kernel's own setxattr flags, checked at compile time, so they pass
// through unchanged.
static_assert(create_flag == XATTR_CREATE && replace_flag == XATTR_REPLACE);

// The adapter answers this name from the engine's pins; a stored copy would
// be listed and could contradict them.
constexpr std::string_view pin_name = "user.pin";

// Turns a JSON array back into raw value bytes. Each element must be an unsigned integer no
// greater than 255, so [111,107] gives "ok". A negative number, a fraction, a string or 256
// throws, and read then turns the whole file into an empty store.
std::string value_text(const json& v) {
  std::string out;
  out.reserve(v.size());
  for (const json& byte : v) {
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
      throw std::invalid_argument("invalid value: expected an array of bytes (0 to 255)");
    }
    out.push_back(static_cast<char>(byte.get<std::uint64_t>()));
  }
  return out;
}

// Throws with the reader's text when `text` is not a store.
XattrDb::Map parse(const std::string& text) {
  // json::parse throws on malformed text; read catches it together with the shape errors below.
  const json doc = json::parse(text);
  if (!doc.is_object()) throw std::invalid_argument("invalid type: expected an object of paths");
  XattrDb::Map map;
  for (const auto& [key, attrs] : doc.items()) {
    if (!attrs.is_object()) throw std::invalid_argument("invalid type: expected an object of attributes");
    XattrDb::Attributes names;
    for (const auto& [name, value] : attrs.items()) {
      if (!value.is_array()) throw std::invalid_argument("invalid value: expected an array of bytes (0 to 255)");
      // The array check comes before this skip, so a stored pin that is not an array still rejects
      // the whole file.
      if (name == pin_name) continue;
      names.insert_or_assign(name, value_text(value));
    }
    // Later members win over earlier ones that name the same path.
    if (names.empty()) {
      // An object left with no attributes, whether empty or holding only the pin, erases any
      // earlier entry for the path instead of storing an empty set. remove keeps the map the same
      // way.
      map.erase(RelPath(key));
    } else {
      map.insert_or_assign(RelPath(key), std::move(names));
    }
  }
  return map;
}

}  // namespace

XattrDb::Map XattrDb::read(const std::filesystem::path& path) {
  auto text = adapter::utils::read_whole(path);
  // No text from the reader means an empty store, with nothing logged.
  if (!text) return {};
  try {
    return parse(*text);
  } catch (const std::exception& e) {
    KLOG_WARN("xattr.json is unreadable ({}); starting empty", e.what());
    return {};
  }
}

XattrDb XattrDb::open(std::filesystem::path path) {
  Map map = read(path);
  return XattrDb(std::move(path), std::move(map));
}

std::shared_ptr<XattrDb> XattrDb::open_shared(std::filesystem::path path) {
  Map map = read(path);
  return std::shared_ptr<XattrDb>(new XattrDb(std::move(path), std::move(map)));
}

// Returns a copy taken under the lock, so callers never hold a reference into the map.
std::optional<std::string> XattrDb::get(const RelPath& path, std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(path);
  if (it == map_.end()) return std::nullopt;
  auto attr = it->second.find(name);
  if (attr == it->second.end()) return std::nullopt;
  return attr->second;
}

// Returns an errno value, or 0. With both create_flag and replace_flag set, exactly one check
// fails: EEXIST if the name exists, ENODATA if it does not.
int XattrDb::set(const RelPath& path, std::string_view name, std::string_view value, int flags) {
  // The file is JSON text: a name it cannot carry would make every later
  // save fail. The mount only passes UTF-8 names.
  if (!korvel_core::utf8::valid(path.str()) || !korvel_core::utf8::valid(name)) return EINVAL;
  std::lock_guard lock(mutex_);
  auto it = map_.find(path);
  const bool exists = it != map_.end() && it->second.contains(name);
  if (exists && (flags & create_flag)) return EEXIST;
  if (!exists && (flags & replace_flag)) return ENODATA;
  // The entry is made only after the flag checks pass, so a refused call leaves no empty attribute
  // set behind.
  if (it == map_.end()) it = map_.emplace(path, Attributes{}).first;
  it->second.insert_or_assign(std::string(name), std::string(value));
  // A failed save is only logged. The call still returns 0, and memory holds the new value until a
  // later save writes it.
  save();
  return 0;
}

// Builds the list format: each name followed by a NUL byte, so names a and b give "a\0b\0". An
// unknown path gives an empty string.
std::string XattrDb::list(const RelPath& path) const {
  std::lock_guard lock(mutex_);
  std::string out;
  auto it = map_.find(path);
  if (it == map_.end()) return out;
  for (const auto& [name, value] : it->second) {
    out.append(name);
    out.push_back('\0');
  }
  return out;
}

int XattrDb::remove(const RelPath& path, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(path);
  if (it == map_.end()) return ENODATA;
  auto attr = it->second.find(name);
  if (attr == it->second.end()) return ENODATA;
  it->second.erase(attr);
  if (it->second.empty()) map_.erase(it);
  save();
  return 0;
}

void XattrDb::forget(const RelPath& path) {
  std::lock_guard lock(mutex_);
  // Removes every entry for which is_within(path) holds, and rewrites the file only if something
  // was removed.
  if (std::erase_if(map_, [&](const auto& entry) { return entry.first.is_within(path); }) > 0) save();
}

void XattrDb::remap(const RelPath& from, const RelPath& to) {
  // Renaming a path onto itself replaces nothing and moves nothing.
  if (from == to) return;
  std::lock_guard lock(mutex_);
  // remap_locked first clears the entries under `to`. So a rename onto a path drops that path's
  // attributes even when the source had none.
  if (remap_locked(from, to)) save();
}

void XattrDb::follow(const RelPath& from, const RelPath& to) {
  if (from == to) return;
  std::lock_guard lock(mutex_);
  // Unlike remap, nothing is done when no entry lies under `from`, so the entries under `to`
  // survive.
  const bool any = std::any_of(map_.begin(), map_.end(), [&](const auto& entry) { return entry.first.is_within(from); });
  if (any && remap_locked(from, to)) save();
}

bool XattrDb::remap_locked(const RelPath& from, const RelPath& to) {
  // Clearing the destination first makes a rename replace attributes rather than merge them. The
  // keys to move are collected before any extract, because extracting while iterating map_ would
  // break the loop.
  bool changed = std::erase_if(map_, [&](const auto& entry) { return entry.first.is_within(to); }) > 0;
  std::vector<RelPath> moving;
  for (const auto& [p, attrs] : map_) {
    if (p.is_within(from)) moving.push_back(p);
  }
  for (const RelPath& old : moving) {
    auto node = map_.extract(old);
    RelPath renamed = old.rebased(from, to);
    map_.insert_or_assign(std::move(renamed), std::move(node.mapped()));
    changed = true;
  }
  return changed;
}

// The file is left as it is. set and remove still change memory afterwards, but nothing is
// written.
void XattrDb::retire() {
  std::lock_guard lock(mutex_);
  retired_ = true;
  map_.clear();
}

XattrDb::Map XattrDb::snapshot() const {
  std::lock_guard lock(mutex_);
  return map_;
}

// The caller must hold mutex_, as every caller here does; save reads map_ without locking. Values
// are written as arrays of numbers so any byte survives the round trip through read.
void XattrDb::save() const {
  if (retired_) return;
  json doc = json::object();
  for (const auto& [path, attrs] : map_) {
    json& entry = doc[path.str()] = json::object();
    for (const auto& [name, value] : attrs) {
      json bytes = json::array();
      for (char c : value) bytes.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
      entry[name] = std::move(bytes);
    }
  }
  std::string text;
  // nlohmann's dump throws on keys that are not valid UTF-8. The save is then dropped, and the
  // file keeps its previous contents.
  try {
    text = doc.dump();
  } catch (const json::exception& e) {
    KLOG_ERROR("xattr save: {}", e.what());
    return;
  }
  auto written = korvel_core::write_atomic(path_, text);
  // The in-memory change stays, so the next successful save writes it.
  if (!written) KLOG_ERROR("xattr save: {}", korvel_core::IoError::os(written.error().value()));
}

}  // namespace korvel_linux::xattr
