#pragma once
// The user's own SSH files: the ".ssh" folder in the home folder that the
// password database gives (never $HOME), the known-hosts file in it and the
// private key files offered at sign-in, in the order they are tried. They are
// read afresh for every connection and never written.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvel_core::remote::sftp {

inline constexpr std::array<std::string_view, 3> key_file_names = {"id_ed25519", "id_ecdsa", "id_rsa"};

// "<home>/.ssh" for the process's real user id; none without a database entry.
std::optional<std::filesystem::path> ssh_dir_of_process_user();

// "<ssh_dir>/known_hosts"; none without a folder.
std::optional<std::filesystem::path> known_hosts_file(const std::optional<std::filesystem::path>& ssh_dir);

// The key files in the order they are offered; none without a folder.
std::vector<std::filesystem::path> key_files(const std::optional<std::filesystem::path>& ssh_dir);

}  // namespace korvel_core::remote::sftp
