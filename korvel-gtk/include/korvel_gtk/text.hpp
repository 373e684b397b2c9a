#pragma once
// Unicode white space, as the environment's server address and the answers
// typed at the terminal are trimmed of it.

#include <string_view>

namespace korvel_gtk::text {

// The Unicode White_Space property.
bool white_space(char32_t c);
// `s` without white space at either end; bytes that are not UTF-8 stop the trim.
std::string_view trim(std::string_view s);
// Empty or white space only.
inline bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace korvel_gtk::text
