#pragma once
// Why a server could not be used, in the words a user reads: what went wrong
// with the address they gave, and what they can do about it, alike for an
// HTTP and an SFTP server.

#include <optional>
#include <string>
#include <string_view>

#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::explain {

// The failure without advice: "<server> is not a valid server address:
// <reason>", "<server> refused the sign-in: <reason>", "<server> answered,
// but the TLS handshake failed: <reason>", "<server> cannot be reached:
// <reason>", "<server> is not a Quorvanta server", or "<server>: <error>".
std::string headline(std::string_view server, const error::Error& e);

// What the user can do about it, when there is something: record an SSH
// server's host key, check and replace one that changed, authorise a key
// for SSH, or write http:// for a plain server. It starts in lower case and
// has no full stop.
std::optional<std::string> remedy(std::string_view server, const error::Error& e);

// The headline, then "; " and the remedy when there is one: the one line
// every failure to use a server is shown to the user in.
std::string failure(std::string_view server, const error::Error& e);

// A session the server accepted once and now refuses: "<server> refused the
// session: <reason>; sign in again".
std::string session_refused(std::string_view server, const error::Error& e);

// A data folder whose state belongs to another server than the one asked
// for: "<folder> holds the local state of <owner>, not of <server>; ..." and
// the two ways out: another data folder for <server>, or a sign-in to
// <owner> that sends what is unsent and a sign-out that frees the folder.
std::string data_folder_taken(std::string_view folder, std::string_view owner, std::string_view server);

}  // namespace korvel_core::remote::explain
