#pragma once
// The two pieces of the web sign-in that need no network: where to send the
// browser, and how the session token is put back together from the cookies
// the sign-in left behind.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel_core::remote::quorvanta {

// The sign-in page of a normalised server address, leading on to the page
// that shows the session token.
std::string login_url(std::string_view server);

// The session token: the values of the cookies "auth", "auth0", "auth1", ...
// (an optional "+" and a 32-bit decimal index after "auth"), concatenated by
// ascending index. The server splits long tokens over several cookies.
std::string assemble_token(const std::vector<std::pair<std::string, std::string>>& cookies);

}  // namespace korvel_core::remote::quorvanta
