#pragma once
// "korvel.server" in the data folder: the server (and the account, where the
// address names one) that the folder's journal, cache, listings and pins were
// made for, as `remote::server_identity` writes it. A start against another
// server must not replay, show or prune that state, so it is refused before
// any of it is opened; a sign-out, which wipes the state, frees the folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_core::data_owner {

inline constexpr std::string_view file_name = "korvel.server";

// May `server` use the folder: yes when it is the folder's owner or the
// folder is free; else the one line the user reads, naming the folder, both
// servers and what to do. The owner is the server recorded; in a folder with
// no record (made by an earlier version), the saved sign-in's server while it
// is signed in, since that is the server the last run used its state with.
// Fails as well when the record exists but cannot be read.
struct Claim {
  std::string identity;   // of `server`
  bool recorded = false;  // the record names it already
};
Expected<Claim, IoError> check(const std::filesystem::path& data, std::string_view server);

// Records the claim's server as the folder's owner, once its sign-in is
// checked; nothing when it is recorded already.
Expected<void, IoError> take(const std::filesystem::path& data, const Claim& claim);

// Forgets the owner, once the folder's state is wiped at sign-out.
Expected<void, IoError> release(const std::filesystem::path& data);

}  // namespace korvel_core::data_owner
