#pragma once
// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
// Server answers, addresses and event streams are checked with the same rules.

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel_core::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken from the input
};

// The character at the start of `bytes`; none when it does not start with a
// well-formed sequence (or is empty).
std::optional<Decoded> decode_first(std::string_view bytes);

// Whether all of `bytes` is well-formed.
bool valid(std::string_view bytes);

}  // namespace korvel_core::utf8

#include <string>

namespace korvel_core::utf8 {

// `bytes` as text: each byte that does not start a well-formed sequence
// becomes U+FFFD, the rest is copied as it is.
std::string lossy(std::string_view bytes);

}  // namespace korvel_core::utf8
