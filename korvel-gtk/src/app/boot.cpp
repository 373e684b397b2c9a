/*
 * Chooses how the program starts from the environment and the data folder. A server and a token in
 * the environment give an environment session. A server alone only prefills the sign-in. Otherwise
 * a session saved in the data folder is used, or nothing. The token variable is removed from the
 * process environment as soon as it has been read.
 */
#include "korvel_gtk/app/boot.hpp"

#include <cstdlib>
#include <optional>

#include "korvel_core/config.hpp"
#include "korvel_core/remote/normalize_server.hpp"
#include "korvel_core/text.hpp"
#include "korvel_core/utf8.hpp"

namespace korvel_gtk::app {
namespace {

// The variable's value when it is set, valid UTF-8 and not blank.
std::optional<std::string> usable(const char* name) {
  const char* value = std::getenv(name);
  // Unset, invalid UTF-8 and blank all count as absent; a server variable of "  " therefore falls
  // through to the saved session.
  if (!value || !korvel_core::utf8::valid(value) || korvel_core::text::blank(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

korvel_core::Expected<BootChoice, Error> choose_boot(const std::filesystem::path& data) {
  const auto server = usable("QUORVANTA_SERVER");
  const auto token = usable("QUORVANTA_TOKEN");
  ::unsetenv("QUORVANTA_TOKEN");

  if (server) {
    // The normalized address serves both as the session's server and as the sign-in prefill.
    auto address = korvel_core::remote::normalize_server(*server);
    if (token) return BootChoice{Boot{Boot::Env{{address, *token}}}, address};
    return BootChoice{Boot{Boot::Prefill{}}, address};
  }
  if (token) return korvel_core::unexpected(Error::text("QUORVANTA_TOKEN needs QUORVANTA_SERVER"));

  // A saved session counts only when both its URL and its token are non-empty; otherwise the start
  // is blank, with no prefill.
  auto session = korvel_core::config::load(data);
  if (!session.url.empty() && !session.token.empty())
    return BootChoice{Boot{Boot::Stored{{session.url, session.token}}}, {}};
  return BootChoice{Boot{Boot::Blank{}}, {}};
}

}  // namespace korvel_gtk::app
