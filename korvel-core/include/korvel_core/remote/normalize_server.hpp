#pragma once

#include <string>
#include <string_view>

namespace korvel_core::remote {

// The server address as stored and built from: what the user typed, trimmed
// of Unicode white space, given "https://" when it names no scheme, without
// trailing slashes. Nothing else is changed.
std::string normalize_server(std::string_view text);

}  // namespace korvel_core::remote
