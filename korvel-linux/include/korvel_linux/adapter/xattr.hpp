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

 private:
  korvel_linux::xattr::XattrDb& db_;
  const Pins& pins_;
};

}  // namespace korvel_linux::adapter::xattr
