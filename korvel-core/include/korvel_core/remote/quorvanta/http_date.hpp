#pragma once
// HTTP dates as the Quorvanta server sends them in "Last-Modified" and expects
// them in "If-Unmodified-Since": all three historic forms are read, only the
// IMF-fixdate form is written.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_core::remote::quorvanta::http_date {

using Time = std::chrono::system_clock::time_point;

// Reads "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994". Anything else, a weekday that does not match the
// date, an impossible day or time, or a year outside 1970..9999 gives none;
// so does a date past the end of the system clock (April 2262).
std::optional<Time> parse(std::string_view text);

// Writes the IMF-fixdate form in whole seconds (a fraction is dropped). A time
// before 1970 is written as the epoch.
std::string format(Time time);

}  // namespace korvel_core::remote::quorvanta::http_date
