/*
 * Checks the HTTP date reader and writer. parse accepts three exact forms: the comma form with a
 * four-digit year, the dashed form with a two-digit year and the asctime-style form. It refuses
 * any variation and any date outside the clock's range. format always writes the comma form and
 * clamps times before the epoch and at the clock's maximum. Dates it writes parse back to the same
 * second.
 */
#include "korvel_core/remote/quorvanta/http_date.hpp"

#include <gtest/gtest.h>

namespace {

namespace http_date = korvel_core::remote::quorvanta::http_date;
using std::chrono::system_clock;

TEST(HttpDate, ReadsTheThreeForms) {
  const auto expected = system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(http_date::parse(text), expected) << text;
  EXPECT_EQ(http_date::parse("Thu, 01 Jan 1970 00:00:00 GMT"), system_clock::from_time_t(0));
  // The largest whole second system_clock can hold is accepted. The same date is what format
  // writes for time_point::max().
  EXPECT_EQ(http_date::parse("Fri, 11 Apr 2262 23:47:16 GMT"), system_clock::from_time_t(9223372036));
  // A leap day is accepted in a leap year.
  EXPECT_EQ(http_date::parse("Thu, 29 Feb 2024 12:00:00 GMT"), system_clock::from_time_t(1709208000));
  // Two-digit years below 70 are this century's.
  EXPECT_EQ(http_date::parse("Wednesday, 01-Jan-25 00:00:00 GMT"), system_clock::from_time_t(1735689600));
  EXPECT_EQ(http_date::parse("Thu Feb 29 12:00:00 2024"), system_clock::from_time_t(1709208000));
  // The asctime form also takes a zero-padded day.
  EXPECT_EQ(http_date::parse("Sun Nov 06 08:49:37 1994"), expected);
}

TEST(HttpDate, RefusesAnythingElse) {
  // Each entry breaks exactly one rule: a wrong weekday, padding, letter case, zone name, trailing
  // text, a field out of range, a date before the epoch or past the clock's end.
  for (const char* text : {
           "",
           "Mon, 06 Nov 1994 08:49:37 GMT",  // Sunday, really
           "Sun, 6 Nov 1994 08:49:37 GMT",   // day needs two digits
           "Sun, 06 nov 1994 08:49:37 GMT",  // month case
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing text
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:60 GMT",
           "Fri, 30 Feb 2024 00:00:00 GMT",
           "Wed, 31 Dec 1969 23:59:59 GMT",  // before 1970
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49 GMT",
           "Sun Nov 6 08:49:37 1994",        // a one-digit day is padded with a blank
           "Sat, 12 Apr 2262 00:00:00 GMT",  // past the end of the clock
           "Fri, 31 Dec 9999 23:59:59 GMT",
       })
    EXPECT_FALSE(http_date::parse(text)) << text;
}

TEST(HttpDate, WritesImfFixdate) {
  EXPECT_EQ(http_date::format(system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date::format(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Fractions are dropped, not rounded.
  EXPECT_EQ(http_date::format(system_clock::from_time_t(784111777) + std::chrono::milliseconds(999)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date::format(system_clock::from_time_t(1709208000)), "Thu, 29 Feb 2024 12:00:00 GMT");
  // Before the epoch: the epoch.
  EXPECT_EQ(http_date::format(system_clock::from_time_t(-5)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The clock's maximum is cut down to its last whole second.
  EXPECT_EQ(http_date::format(system_clock::time_point::max()), "Fri, 11 Apr 2262 23:47:16 GMT");
  // Every written date reads back.
  for (std::time_t t = 0; t < 4'000'000'000; t += 86'399'937)
    EXPECT_EQ(http_date::parse(http_date::format(system_clock::from_time_t(t))),
              system_clock::from_time_t(t));
}

}  // namespace
