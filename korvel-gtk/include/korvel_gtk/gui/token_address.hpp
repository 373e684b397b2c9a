#pragma once
// Whether the web view has arrived at the server's session-token page. The
// address the view reports is the engine's own serialisation of where it is,
// not the text the user typed: scheme and host come back in lower case, a
// default port is dropped, and either side may percent-encode characters the
// other wrote plainly. So the two are compared as parsed addresses, never as
// bytes.

#include <optional>
#include <string>
#include <string_view>

namespace korvel_gtk::gui::token_address {

// True when `address` has the scheme, host (without regard to case) and
// effective port of `server`, and a path whose segments (percent-decoded)
// begin with those of the server's path followed by "api", "session",
// "token". Query and fragment are not looked at. An address that does not
// parse matches nothing.
bool reached(std::string_view server, std::string_view address);

// Where the cookies of the session token live: the server's address,
// as the engine writes it, followed by "/api/"; none when the server does
// not parse.
std::optional<std::string> cookie_address(std::string_view server);

}  // namespace korvel_gtk::gui::token_address
