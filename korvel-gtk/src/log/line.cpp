#include "korvel_gtk/log/line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "korvel_core/utf8.hpp"

namespace korvel_gtk::log {
namespace {

// Both ends are inclusive.
struct EscapeRange {
  char32_t first;
  char32_t last;
};

#include "escape_table.inc"

// The binary search needs escape_ranges sorted by first with no overlaps.
bool escaped(char32_t c) {
  // The last range starting at or before `c` is the only one that can hold it.
  auto it = std::upper_bound(std::begin(escape_ranges), std::end(escape_ranges), c,
                             [](char32_t value, const EscapeRange& r) { return value < r.first; });
  return it != std::begin(escape_ranges) && c <= std::prev(it)->last;
}

void append_char(std::string& out, char32_t c, std::string_view bytes) {
  switch (c) {
    case U'\\': out += "\\\\"; return;
    case U'"': out += "\\\""; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    default: break;
  }
  if (escaped(c))
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  else
    out += bytes;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    if (auto d = korvel_core::utf8::decode_first(text)) {
      append_char(out, d->code_point, text.substr(0, d->length));
      text.remove_prefix(d->length);
    } else {
      // A stray byte 0xff becomes \xff, so the line stays valid UTF-8 and the byte can still be
      // read back from it.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

std::string format_time(std::chrono::system_clock::time_point time) {
  // Sub-second parts are dropped; gmtime_r gives UTC, so the suffix is Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_line(const korvel_core::log::Record& record, std::chrono::system_clock::time_point time) {
  std::string origin = record.target;
  if (record.line != 0) fmt::format_to(std::back_inserter(origin), ":{}", record.line);
  return fmt::format("time={} level={} origin={} message={}\n", format_time(time),
                     korvel_core::log::level_name(record.level), origin, quote(record.message));
}

}  // namespace korvel_gtk::log
