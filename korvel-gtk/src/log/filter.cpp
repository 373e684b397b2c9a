/*
 * Parses comma-separated log-filter text into entries, each a target path and a highest level kept
 * as an int, then decides per record whether it passes. A bare level sets the level for every
 * target, a bare path or "path=" allows everything up to Trace, and malformed entries are dropped.
 * When nothing valid remains, a single Error entry for every target stands in. allows picks the
 * longest path that covers the target.
 */
#include "korvel_gtk/log/filter.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "korvel_core/text.hpp"

namespace korvel_gtk::log {
namespace {

using korvel_core::log::Level;

// The blanks the C locale's isspace knows.
constexpr std::string_view blanks = " \t\n\v\f\r";

// Lengths must match, and letters are compared case-insensitively, so "Warn" matches "warn" but
// "warning" does not.
bool same_letters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A level name in any case, as the value an entry keeps: a Level's value, or
// `off` for "off"; none for any other text.
std::optional<int> parse_level(std::string_view text, int off) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : names)
    if (same_letters(text, name)) return static_cast<int>(level);
  if (same_letters(text, "off")) return off;
  return std::nullopt;
}

// Path boundaries are "::": "net" covers "net" and "net::http" but not "network"; an empty path
// covers every target.
bool covers(std::string_view path, std::string_view target) {
  if (path.empty()) return true;
  if (!target.starts_with(path)) return false;
  return target.size() == path.size() || target.substr(path.size()).starts_with("::");
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto entry = korvel_core::text::trim(text.substr(0, comma), blanks);
    // With no comma left, this entry is the last.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;

    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(entry, off))
        filter.entries_.push_back({"", *level});
      else
        filter.entries_.push_back({std::string(entry), static_cast<int>(Level::Trace)});
      continue;
    }
    const auto path = korvel_core::text::trim(entry.substr(0, eq), blanks);
    const auto value = korvel_core::text::trim(entry.substr(eq + 1), blanks);
    // An entry such as "a=b=c" is dropped whole, as is a value that names no level.
    if (path.empty() || value.find('=') != std::string_view::npos) continue;
    if (value.empty()) {
      filter.entries_.push_back({std::string(path), static_cast<int>(Level::Trace)});
    } else if (auto level = parse_level(value, off)) {
      filter.entries_.push_back({std::string(path), *level});
    }
  }
  if (filter.entries_.empty()) filter.entries_.push_back({"", static_cast<int>(Level::Error)});
  return filter;
}

// Among covering entries the longest path wins, and on equal lengths the later entry wins through
// the >=; with no covering entry (say only "net=debug" and target "ui") the record is refused.
bool Filter::allows(Level level, std::string_view target) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_)
    if (covers(e.path, target) && (!best || e.path.size() >= best->path.size())) best = &e;
  return best && static_cast<int>(level) <= best->highest;
}

}  // namespace korvel_gtk::log
