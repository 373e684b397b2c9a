/*
 * Formats the user-facing messages of the sign-in flow. Each function returns one message.
 * Certificate flags are turned into phrases joined in bit order.
 */
#include "korvel_gtk/gui/sign_in_text.hpp"

#include <fmt/format.h>

#include <utility>

#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/explain.hpp"

namespace korvel_gtk::gui::sign_in_text {

std::string probe_failed(std::string_view server, const korvel_core::remote::error::Error& error) {
  return korvel_core::remote::explain::failure(server, error);
}

std::string probe_not_started(std::string_view server, std::string_view reason) {
  return fmt::format("{} could not be checked: {}", server, reason);
}

std::string engine_missing(std::string_view error) {
  return fmt::format("{}\n\nInstall webkit2gtk, or set QUORVANTA_SERVER and QUORVANTA_TOKEN.", error);
}

// For example, flags 9 (bits 0 and 3) give the untrusted-authority phrase, then "; ", then "it has
// expired". Flags of 0, or only bits above 6, fall back to "it could not be checked".
std::string certificate_problems(unsigned flags) {
  // The values of GIO's GTlsCertificateFlags, in their own order.
  static constexpr std::pair<unsigned, std::string_view> phrases[] = {
      {1u << 0, "it is not signed by an authority this computer trusts"},
      {1u << 1, "it was issued for another server"},
      {1u << 2, "it is not valid yet"},
      {1u << 3, "it has expired"},
      {1u << 4, "it has been revoked"},
      {1u << 5, "it uses an insecure algorithm"},
      {1u << 6, "it could not be checked"},
  };
  std::string out;
  for (const auto& [bit, phrase] : phrases) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += "; ";
    out += phrase;
  }
  return out.empty() ? std::string("it could not be checked") : out;
}

std::string certificate_refused(unsigned flags) {
  return fmt::format("The server's certificate was refused: {}.", certificate_problems(flags));
}

std::string page_failed(std::string_view reason) { return fmt::format("The page could not be loaded: {}", reason); }

std::string checking(std::string_view server) { return fmt::format("Checking {}…", server); }

}  // namespace korvel_gtk::gui::sign_in_text
