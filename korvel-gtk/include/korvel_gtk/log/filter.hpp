#pragma once
// Which records the log keeps, from a text such as the default
// "info,korvel_linux=debug,korvel_core=debug": comma-separated entries, each a
// level ("info"), a module path ("korvel_core", every level) or both
// ("korvel_core=debug"); the level "off" keeps nothing. An entry covers its
// module path and every path below it ("korvel_core" covers
// "korvel_core::engine::fs", not "korvel_corex"). The entry with the longest
// covering path decides (the later one of two alike); a record no path covers
// follows the bare level, and is dropped when there is none. A text without a
// single usable entry keeps errors only. Unusable entries are skipped.

#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/log.hpp"

namespace korvel_gtk::log {

// The environment variable that replaces the default filter.
inline constexpr const char* filter_variable = "KORVEL_LOG";
inline constexpr std::string_view default_filter = "info,korvel_linux=debug,korvel_core=debug";

class Filter {
 public:
  static Filter parse(std::string_view text);

  bool allows(korvel_core::log::Level level, std::string_view target) const;

 private:
  // The least severe level an entry keeps, or none at all.
  static constexpr int off = -1;
  struct Entry {
    std::string path;  // empty: the bare level
    int highest;       // a Level's value, or `off`
  };
  std::vector<Entry> entries_;
};

}  // namespace korvel_gtk::log
