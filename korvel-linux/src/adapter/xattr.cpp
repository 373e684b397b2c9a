// The pin attribute over the engine's pins, every other attribute over the store.

#include "korvel_linux/adapter/xattr.hpp"

#include <cerrno>

namespace korvel_linux::adapter::xattr {

// The pin attribute is answered from the engine's pins and never from the store: an unpinned path
// reports it as absent, just as the store reports a name it lacks.
std::optional<std::string> Xattr::get(const RelPath& path, std::string_view name) const {
  if (name == pin_name) {
    if (pins_.pinned(path)) return std::string(pinned_value);
    return std::nullopt;
  }
  return db_.get(path, name);
}

// Flags reach only the store; the pin attribute takes just the two known values, and any other
// value is refused with EINVAL, without changing the pins.
int Xattr::set(const RelPath& path, std::string_view name, std::string_view value, int flags) const {
  if (name != pin_name) return db_.set(path, name, value, flags);
  if (value == pinned_value) {
    pins_.pin(path);
    return 0;
  }
  if (value == unpinned_value) {
    pins_.unpin(path);
    return 0;
  }
  return EINVAL;
}

std::string Xattr::list(const RelPath& path) const {
  std::string stored = db_.list(path);
  std::string out;
  out.reserve(stored.size());
  // Stored names are separated by NUL bytes, and a last name with no NUL after it is still read;
  // each kept name gets its own NUL in the output.
  for (std::size_t at = 0; at < stored.size();) {
    const auto end = stored.find('\0', at);
    const std::string_view name(stored.data() + at, (end == std::string::npos ? stored.size() : end) - at);
    if (supported(name)) {
      out.append(name);
      out.push_back('\0');
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace korvel_linux::adapter::xattr
