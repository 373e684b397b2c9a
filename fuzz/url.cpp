// Any text as a server address: parsing never crashes, a parsed address
// serialises to a text that parses again to the same address, and the
// sign-in helpers built on it accept anything.
#include "korvel_core/remote/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel_core/remote/normalize_server.hpp"
#include "korvel_core/remote/quorvanta/sign_in.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel_core::remote;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = url::parse(text)) {
    const auto once = parsed->str();
    auto again = url::parse(once);
    if (!again || again->str() != once) std::abort();
    parsed->push_segment(text);
    auto pushed = url::parse(parsed->str());
    if (!pushed || pushed->str() != parsed->str()) std::abort();
  }
  const auto server = normalize_server(text);
  if (!server.empty() && server.back() == '/') std::abort();
  (void)quorvanta::login_url(server);
  (void)quorvanta::assemble_token(
      {{std::string(text.substr(0, size / 2)), std::string(text.substr(size / 2))}});
  return 0;
}
