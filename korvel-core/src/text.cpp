/*
 * Trims both ends of a string. The one-argument trim decodes UTF-8 a character at a time and
 * strips those white_space accepts, stopping at any sequence that fails to decode. The
 * two-argument trim strips single bytes found in chars, and returns an empty view when every byte
 * is one of them.
 */
#include "korvel_core/text.hpp"

#include "korvel_core/utf8.hpp"

namespace korvel_core::text {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto d = utf8::decode_first(s);
    if (!d || !white_space(d->code_point)) break;
    s.remove_prefix(d->length);
  }
  // From the end: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    auto d = utf8::decode_first(s.substr(start));
    // The decoded character must end exactly at the end of the string, so a stray continuation
    // byte after it stops trimming there.
    if (!d || d->length != s.size() - start || !white_space(d->code_point)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace korvel_core::text
