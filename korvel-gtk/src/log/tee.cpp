#include "korvel_gtk/log/tee.hpp"

#include "korvel_core/fd.hpp"

namespace korvel_gtk::log {

// Writes to the file, then the second output; only the file's result is reported.
bool Tee::write(std::string_view line) const {
  const bool stored = korvel_core::write_full(file_, line).has_value();
  (void)korvel_core::write_full(out_, line);
  return stored;
}

}  // namespace korvel_gtk::log
