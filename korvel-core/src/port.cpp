// The default device name of the local-store port.

#include "korvel_core/port.hpp"

#include <sys/utsname.h>

#include <cstring>

#include "korvel_core/utf8.hpp"

namespace korvel_core::port {

std::string host_device() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return utf8::lossy(std::string_view(u.nodename, strnlen(u.nodename, sizeof u.nodename)));
}

std::string LocalStore::device() const { return host_device(); }

}  // namespace korvel_core::port
