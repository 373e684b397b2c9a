#include "korvel_core/remote/normalize_server.hpp"

#include <algorithm>
#include <cstdint>

#include "korvel_core/utf8.hpp"

namespace korvel_core::remote {
namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Whether `bytes` is exactly one white-space character. Bytes that are no
// well-formed character (an overlong form, say) are not white space.
bool one_white_space(std::string_view bytes) {
  auto d = utf8::decode_first(bytes);
  return d && d->length == bytes.size() && white_space(d->code_point);
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto d = utf8::decode_first(s);
    if (!d || !white_space(d->code_point)) break;
    s.remove_prefix(d->length);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to where the last character starts.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    if (!one_white_space(s.substr(start))) break;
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
