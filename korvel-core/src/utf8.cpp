/*
 * Decodes UTF-8 one character at a time. decode_first takes the length from the lead byte, gathers
 * six bits from each continuation byte, and rejects overlong forms, surrogates and values past
 * 0x10FFFF. valid walks a whole string with it, and lossy copies each decoded character as is,
 * writing a fixed three-byte sequence for each byte that fails.
 */
#include "korvel_core/utf8.hpp"

namespace korvel_core::utf8 {

std::optional<Decoded> decode_first(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t len = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xe  ? 3
                          : (lead >> 3) == 0x1e ? 4
                                                : 0;
  if (len == 0 || len > bytes.size()) return std::nullopt;
  // For C3 A9: 0xC3 >> 5 is 6, so two bytes, and (0x03 << 6) | 0x29 gives 0xE9.
  char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1f) : len == 3 ? (lead & 0x0f) : (lead & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(bytes[k]);
    if ((c & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3f);
  }
  // An overlong form is no character at all, not the one it spells.
  static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < shortest[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return Decoded{cp, len};
}

bool valid(std::string_view bytes) {
  while (!bytes.empty()) {
    auto d = decode_first(bytes);
    if (!d) return false;
    bytes.remove_prefix(d->length);
  }
  return true;
}

}  // namespace korvel_core::utf8

namespace korvel_core::utf8 {

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto d = decode_first(bytes)) {
      out.append(bytes.substr(0, d->length));
      bytes.remove_prefix(d->length);
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping one byte, not the claimed length, lets a valid character that starts inside a
      // broken sequence still be found.
      bytes.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace korvel_core::utf8
