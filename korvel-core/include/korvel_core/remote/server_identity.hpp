#pragma once
// The server and account a data folder's state is made for, as one text that
// two addresses of the same server root share and addresses of different ones
// never do. It holds nothing secret: no token, no password, nothing derived
// from them.

#include <optional>
#include <string>
#include <string_view>

namespace korvel_core::remote {

// For an "sftp://" address: "sftp://USER@HOST:PORT/ROOT", the host in lower
// case, the port always written, the root as the backend takes it (relative
// to the login folder, without outer slashes or "~/"; "/ROOT" left out when
// empty), the user as written ("USER@" left out when there is none). Two
// users of one SSH server are two accounts; an address without a user (the
// local account name, or what ~/.ssh/config says) is an account of its own.
//
// For any other: the address as the URL parser serialises it, without its
// user information, query and fragment: lower-case scheme and host, no
// default port, "." and ".." segments resolved, no trailing slash. The HTTP
// client knows no account name, so two accounts of one server share it.
//
// None when the address does not parse.
std::optional<std::string> server_identity(std::string_view server);

}  // namespace korvel_core::remote
