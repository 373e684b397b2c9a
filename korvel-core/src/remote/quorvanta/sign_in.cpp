/*
 * Builds the browser login address for a server and rebuilds a session token from cookies.
 * assemble_token keeps only cookies named "auth" plus an optional "+" and a decimal index, orders
 * them by that index, and joins their values.
 */
#include "korvel_core/remote/quorvanta/sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "korvel_core/remote/url.hpp"

namespace korvel_core::remote::quorvanta {
namespace {

// The index of a token cookie's name, or nullopt for any other cookie.
std::optional<std::uint32_t> token_index(std::string_view name) {
  if (name.substr(0, 4) != "auth") return std::nullopt;
  name.remove_prefix(4);
  // A bare "auth" is part 0, and "auth+" with no digits is refused.
  if (name.empty()) return 0;
  if (name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum can never overflow; "auth4294967296" is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string login_url(std::string_view server) {
  const auto token_page = fmt::format("{}/api/session/token", server);
  auto parsed = url::parse(token_page);
  // If the joined address does not parse, the fixed path is used as next.
  const std::string next = parsed ? parsed->path : "/api/session/token";
  return fmt::format("{}/login?next={}", server, next);
}

std::string assemble_token(const std::vector<std::pair<std::string, std::string>>& cookies) {
  std::vector<std::pair<std::uint32_t, const std::string*>> parts;
  for (const auto& [name, value] : cookies) {
    if (auto index = token_index(name)) parts.emplace_back(*index, &value);
  }
  // Stable, so "auth1" and "auth+1" keep their input order.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string token;
  for (const auto& part : parts) token += *part.second;
  return token;
}

}  // namespace korvel_core::remote::quorvanta
