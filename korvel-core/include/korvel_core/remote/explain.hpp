#pragma once
// Why a server could not be used, in the words a user reads: what went wrong
// with the address they gave, and what they can do about it, alike for an
// HTTP and an SFTP server.

#include <optional>
#include <string>
#include <string_view>

#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::explain {

// What follows "<server> cannot be reached: " for an error that is
// `unreached()`: the HTTP client's text, or the SSH client's ("ssh:
// Connection refused").
std::string unreached_reason(const error::Error& e);

// The failure without advice: "<server> refused the sign-in: <reason>",
// "<server> cannot be reached: <reason>", "<server> is not a Quorvanta
// server", or "<server>: <error>".
std::string headline(std::string_view server, const error::Error& e);

// What the user can do about it, when there is something: record an SSH
// server's host key, authorise a key for SSH, or write http:// for a plain
// server. It starts in lower case and has no full stop.
std::optional<std::string> remedy(std::string_view server, const error::Error& e);

// The headline, then "; " and the remedy when there is one.
std::string failure(std::string_view server, const error::Error& e);

}  // namespace korvel_core::remote::explain
