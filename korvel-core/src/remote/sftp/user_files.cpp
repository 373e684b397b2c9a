/*
 * Finds the .ssh folder from the password-database entry of the process's real user ID rather than
 * from the environment, and the known_hosts and key paths inside it. Without that folder there is
 * no known_hosts file and no key.
 */
#include "korvel_core/remote/sftp/user_files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace korvel_core::remote::sftp {

std::optional<std::filesystem::path> ssh_dir_of_process_user() {
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 16 KiB on ERANGE; once it has reached 1 MiB, the lookup gives up.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir) / ".ssh";
  }
}

std::optional<std::filesystem::path> known_hosts_file(const std::optional<std::filesystem::path>& ssh_dir) {
  if (!ssh_dir) return std::nullopt;
  return *ssh_dir / "known_hosts";
}

std::vector<std::filesystem::path> key_files(const std::optional<std::filesystem::path>& ssh_dir) {
  std::vector<std::filesystem::path> out;
  if (!ssh_dir) return out;
  for (auto name : key_file_names) out.push_back(*ssh_dir / name);
  return out;
}

}  // namespace korvel_core::remote::sftp
