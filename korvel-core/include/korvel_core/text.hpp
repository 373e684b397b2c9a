#pragma once
// Trimming text typed or received: Unicode white space for what a person
// typed (a server address, an answer at the terminal), a fixed set of ASCII
// characters for protocol and configuration text.

#include <string_view>

namespace korvel_core::text {

// The Unicode White_Space property.
bool white_space(char32_t c);

// `s` without white space at either end; bytes that are not UTF-8 stop the trim.
std::string_view trim(std::string_view s);

// `s` without any of the bytes in `chars` at either end.
std::string_view trim(std::string_view s, std::string_view chars);

// Empty or white space only.
inline bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace korvel_core::text
