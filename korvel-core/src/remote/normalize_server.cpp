#include "korvel_core/remote/normalize_server.hpp"

#include <algorithm>
#include <cstdint>

namespace korvel_core::remote {
namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point whose encoding is exactly `bytes`; U+FFFFFFFF when the bytes
// are not one well-formed UTF-8 sequence.
char32_t one_code_point(std::string_view bytes) {
  constexpr char32_t none = 0xffffffff;
  if (bytes.empty()) return none;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t len = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xe  ? 3
                          : (lead >> 3) == 0x1e ? 4
                                                : 0;
  if (len == 0 || len != bytes.size()) return none;
  char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1f) : len == 3 ? (lead & 0x0f) : (lead & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(bytes[k]);
    if ((c & 0xc0) != 0x80) return none;
    cp = (cp << 6) | (c & 0x3f);
  }
  // An overlong form is no character at all, not the one it spells.
  static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < shortest[len]) return none;
  return cp;
}

std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const auto len = std::min(sequence_length(static_cast<unsigned char>(s.front())), s.size());
    if (!white_space(one_code_point(s.substr(0, len)))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to where the last character starts.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    if (!white_space(one_code_point(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::string normalize_server(std::string_view text) {
  const auto trimmed = trim(text);
  std::string out = trimmed.find("://") == std::string_view::npos ? "https://" + std::string(trimmed)
                                                                  : std::string(trimmed);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace korvel_core::remote
