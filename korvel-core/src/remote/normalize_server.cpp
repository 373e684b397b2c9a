#include "korvel_core/remote/normalize_server.hpp"

#include "korvel_core/text.hpp"

namespace korvel_core::remote {

std::string normalize_server(std::string_view text) {
  const auto trimmed = korvel_core::text::trim(text);
  std::string out = trimmed.find("://") == std::string_view::npos ? "https://" + std::string(trimmed)
                                                                  : std::string(trimmed);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace korvel_core::remote
