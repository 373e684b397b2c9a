#pragma once
// Xattr: the extended attributes as the mount sees them. Every name goes to
// the attribute store except the pin attribute "user.pin", the user's switch
// for keeping a file or folder offline, which reads and writes the sync
// engine's pins instead and is never stored.

#include <optional>
#include <string>
#include <string_view>

#include "korvel_core/path.hpp"
#include "korvel_linux/xattr.hpp"

namespace korvel_linux::adapter::xattr {

using korvel_core::path::RelPath;

inline constexpr std::string_view pin_name = "user.pin";
// What the pin attribute reads for a pinned path, and the two values it takes.
inline constexpr std::string_view pinned_value = "always";
inline constexpr std::string_view unpinned_value = "auto";

// The mount keeps attributes in the "user." namespace only. The kernel's
// own namespaces stand for what the mount cannot honour: "system." holds
// access lists it would never enforce (permissions are the mode bits),
// "security." the labels of security modules, "trusted." what only the
// kernel's privileged users may see. Their names are answered "not
// supported" at once, which tells tools such as ls, which ask for an
// access list and a security label of every file they list, to stop asking
// on this file system.
inline constexpr std::string_view kept_namespace = "user.";
inline bool supported(std::string_view name) { return name.starts_with(kept_namespace); }

// The engine's pins, as far as the pin attribute needs them. A path is
// pinned when it or one of its ancestor folders is.
class Pins {
 public:
  virtual ~Pins() = default;
  virtual bool pinned(const RelPath& path) const = 0;
  virtual void pin(const RelPath& path) const = 0;
  virtual void unpin(const RelPath& path) const = 0;
};

class Xattr {
 public:
  Xattr(korvel_linux::xattr::XattrDb& db, const Pins& pins) : db_(db), pins_(pins) {}

  // The pin attribute reads "always" for a pinned path and nothing
  // otherwise; any other name is looked up in the store.
  std::optional<std::string> get(const RelPath& path, std::string_view name) const;
  // The pin attribute takes exactly "always" (pin) or "auto" (unpin) and
  // ignores the flags; any other value is EINVAL and changes nothing. Other
  // names go to the store with their flags.
  int set(const RelPath& path, std::string_view name, std::string_view value, int flags) const;
  // The stored names of the path that the mount supports, each followed by
  // a NUL byte (the pin attribute is not stored, so never listed).
  std::string list(const RelPath& path) const;

 private:
  korvel_linux::xattr::XattrDb& db_;
  const Pins& pins_;
};

}  // namespace korvel_linux::adapter::xattr
