/*
 * Renders an `Error`, which holds either a text or an OS error code, in two forms. `display` gives
 * the user's wording. `diagnostic` gives the log's quoted, structured wording.
 */
#include "korvel_gtk/app/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "korvel_core/overloaded.hpp"
#include "korvel_gtk/log/line.hpp"

namespace korvel_gtk::app {
namespace {

// The returned pointer is copied into the `std::string` before `buf` goes out of scope, whichever
// text it points at.
std::string description(int code) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  return ::strerror_r(code, buf, sizeof buf);
}

}  // namespace

// A text is shown as it is; a code becomes its message plus the number, e.g. 2 gives "No such file
// or directory (os error 2)".
std::string Error::display() const {
  return std::visit(korvel_core::overloaded{
                        [](const std::string& text) { return text; },
                        [](int code) { return fmt::format("{} (os error {})", description(code), code); },
                    },
                    value_);
}

// The doubled braces are fmt escapes for literal braces, e.g. "Os { code: 2, kind: ENOENT,
// message: ... }".
std::string Error::diagnostic() const {
  return std::visit(korvel_core::overloaded{
                        [](const std::string& text) { return log::quote(text); },
                        [](int code) {
                          // Null for a code the C library has no name for, hence "unknown".
                          const char* name = ::strerrorname_np(code);
                          return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code,
                                             name ? name : "unknown", log::quote(description(code)));
                        },
                    },
                    value_);
}

}  // namespace korvel_gtk::app
