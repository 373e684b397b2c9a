/*
 * Parses and formats HTTP dates. parse tries the three accepted layouts in turn, each built on a
 * strict Cursor that fails without consuming on any mismatch, then checks the collected Fields for
 * range, real calendar day and matching weekday before turning them into a clock value. format
 * clamps a time to the years 1970 to 9999 and always writes the fixed layout with a four-digit
 * year. days_from_civil and its inverse inside format share the same March-based day count, so a
 * formatted date parses back to the same second.
 */
#include "korvel_core/remote/quorvanta/http_date.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace korvel_core::remote::quorvanta::http_date {
namespace {

constexpr std::array<std::string_view, 7> short_days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_days = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Filled piece by piece by one layout parser; month is stored 0-based while parsing and raised to
// 1..12 only after a layout fully matches.
struct Fields {
  int weekday = 0;  // 0 = Monday
  int day = 0;
  int month = 0;  // 1..12
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of the counted year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; parse only calls this after a layout matched, which guarantees that.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// A cursor that consumes the text strictly, piece by piece.
struct Cursor {
  std::string_view rest;

  bool lit(std::string_view s) {
    if (rest.substr(0, s.size()) != s) return false;
    rest.remove_prefix(s.size());
    return true;
  }
  // Exactly n digits, no sign or blank; on failure neither rest nor out changes.
  bool digits(std::size_t n, int& out) {
    if (rest.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = rest[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    rest.remove_prefix(n);
    out = v;
    return true;
  }
  // The first listed word that prefixes the text wins and out gets its index, so "Sunday" matches
  // "Sun" in short_days and leaves "day" behind.
  template <std::size_t N>
  bool word(const std::array<std::string_view, N>& words, int& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (lit(words[i])) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time(Fields& f) {
    return digits(2, f.hour) && lit(":") && digits(2, f.minute) && lit(":") && digits(2, f.second);
  }
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view text, Fields& f) {
  Cursor c{text};
  // For "Sunday, ..." the match of "Sun" is followed by "da", not ", ", so this layout fails and
  // rfc850 gets the text.
  if (!c.word(short_days, f.weekday) || !c.lit(", ") || !c.digits(2, f.day) || !c.lit(" ")) return false;
  if (!c.word(months, f.month) || !c.lit(" ") || !c.digits(4, f.year) || !c.lit(" ")) return false;
  if (!c.time(f) || !c.lit(" GMT")) return false;
  f.month += 1;
  return c.rest.empty();
}

// "Sunday, 06-Nov-94 08:49:37 GMT": two-digit years below 70 are 20xx.
bool rfc850(std::string_view text, Fields& f) {
  Cursor c{text};
  if (!c.word(long_days, f.weekday) || !c.lit(", ") || !c.digits(2, f.day) || !c.lit("-")) return false;
  if (!c.word(months, f.month) || !c.lit("-") || !c.digits(2, f.year) || !c.lit(" ")) return false;
  if (!c.time(f) || !c.lit(" GMT")) return false;
  f.month += 1;
  // "94" becomes 1994 and "05" becomes 2005.
  f.year += f.year < 70 ? 2000 : 1900;
  return c.rest.empty();
}

// "Sun Nov  6 08:49:37 1994": the day is padded with a blank.
bool asctime(std::string_view text, Fields& f) {
  Cursor c{text};
  if (!c.word(short_days, f.weekday) || !c.lit(" ") || !c.word(months, f.month) || !c.lit(" ")) return false;
  // A blank in place of the first digit means a one-digit day follows, as in "Nov  6"; otherwise
  // two digits are required.
  if (c.lit(" ")) {
    if (!c.digits(1, f.day)) return false;
  } else if (!c.digits(2, f.day)) {
    return false;
  }
  if (!c.lit(" ") || !c.time(f) || !c.lit(" ") || !c.digits(4, f.year)) return false;
  f.month += 1;
  return c.rest.empty();
}

}  // namespace

std::optional<Time> parse(std::string_view text) {
  Fields f;
  // The same Fields is reused by the next layout after a failure; each layout writes every field
  // when it succeeds, so leftovers never survive.
  if (!imf_fixdate(text, f) && !rfc850(text, f) && !asctime(text, f)) return std::nullopt;
  // Also keeps the seconds below within what days_from_civil and the 64-bit sums can hold.
  if (f.year < 1970 || f.year > 9999) return std::nullopt;
  if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::nullopt;
  // A leap second of 60 is refused.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  const std::int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // 1970-01-01 was a Thursday (3 with Monday as 0).
  if ((days + 3) % 7 != f.weekday) return std::nullopt;
  const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  // The clock counts nanoseconds in 64 bits and ends in 2262: later dates
  // cannot be held at all.
  if (seconds > std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count())
    return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds)));
}

std::string format(Time time) {
  using namespace std::chrono;
  // The last second of 9999-12-31, the latest date parse accepts.
  const std::int64_t max_seconds = days_from_civil(9999, 12, 31) * 86400 + 86399;
  std::int64_t seconds = floor<std::chrono::seconds>(time.time_since_epoch()).count();
  // floor rounds times before the epoch down, and any negative result is shown as the epoch
  // itself.
  if (seconds < 0) seconds = 0;
  if (seconds > max_seconds) seconds = max_seconds;
  const std::int64_t days = seconds / 86400;
  const std::int64_t sod = seconds % 86400;
  // Civil date from days (inverse of days_from_civil).
  const std::int64_t z = days + 719468;
  // days is never negative after the clamp, so z is positive and plain division gives the right
  // era.
  const std::int64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  // days is not negative here, so the modulo gives a valid index.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", short_days[(days + 3) % 7], d, months[m - 1],
                     y, sod / 3600, sod % 3600 / 60, sod % 60);
}

}  // namespace korvel_core::remote::quorvanta::http_date
