// The log line, byte for byte: time, level, origin and the escaped message.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvel_gtk/log/line.hpp"

namespace {

using namespace std::chrono;
using namespace std::string_literals;
using korvel_core::log::Level;
using korvel_core::log::Record;
using korvel_gtk::log::format_line;
using korvel_gtk::log::format_time;
using korvel_gtk::log::quote;

TEST(LogLine, MessageEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "mounted /home/a", R"("mounted /home/a")"},
      {"short escapes", "\\ \" \t \r \n \0 end"s, R"("\\ \" \t \r \n \0 end")"},
      {"single quote and space kept", "it's here", R"("it's here")"},
      {"other C0 controls", "\x01\x1b[31m\x1f", R"("\u{1}\u{1b}[31m\u{1f}")"},
      {"DEL and C1", "\x7f\u0085", R"("\u{7f}\u{85}")"},
      {"letters and symbols kept", "é ü — 日本 😀", "\"é ü — 日本 😀\""},
      {"white space other than the space", "a\u00a0b\u2028c\u3000d", R"("a\u{a0}b\u{2028}c\u{3000}d")"},
      {"format characters", "soft\u00adhy\u200dphen\u202e", R"("soft\u{ad}hy\u{200d}phen\u{202e}")"},
      {"combining marks", "e\u0301 \U000E0100", R"("e\u{301} \u{e0100}")"},
      // A spacing mark that extends a grapheme, and one that does not.
      {"spacing marks", "\u09be \u0903", "\"\\u{9be} \u0903\""},
      {"private use and unassigned", "\ue000\u0378\U0010FFFF", R"("\u{e000}\u{378}\u{10ffff}")"},
      {"stray bytes", "a\xff" "b\xc3", R"("a\xffb\xc3")"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.name;
}

TEST(LogLine, TimeIsUtcWithWholeSeconds) {
  // Builds a midnight UTC time point from a civil date.
  const auto date = [](int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / day{d}}; };
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  const std::vector<Case> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {date(2026, 1, 31) + hours(8) + minutes(5) + seconds(9) + milliseconds(999), "2026-01-31T08:05:09Z"},
      {date(2024, 2, 29) + hours(23) + minutes(59) + seconds(59) + microseconds(1), "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(c.at), c.text);
}

TEST(LogLine, WholeLines) {
  const auto at = sys_days{year{2026} / 1 / 31} + hours(8) + minutes(5) + seconds(9);
  // With a line number, the origin is target:line, followed by the quoted message and a final
  // newline.
  EXPECT_EQ(format_line(Record{Level::Info, "korvel_gtk", 115, "mounted /home/a/Quorvanta"}, at),
            "time=2026-01-31T08:05:09Z level=INFO origin=korvel_gtk:115 "
            "message=\"mounted /home/a/Quorvanta\"\n");
  // No line: the origin is the target alone, without a colon.
  EXPECT_EQ(format_line(Record{Level::Warn, "korvel_linux::session", 0, "stale mount at \"/m\"\nnext"}, at),
            "time=2026-01-31T08:05:09Z level=WARN origin=korvel_linux::session "
            "message=\"stale mount at \\\"/m\\\"\\nnext\"\n");

  // Every level with its upper-case name; the rest of the line stays the same.
  const std::pair<Level, const char*> levels[] = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"},
      {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
  };
  for (const auto& [level, name] : levels)
    EXPECT_EQ(format_line(Record{level, "t", 1, "m"}, at),
              std::string("time=2026-01-31T08:05:09Z level=") + name + " origin=t:1 message=\"m\"\n");
}

}  // namespace
