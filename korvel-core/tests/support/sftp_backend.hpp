#pragma once
// An SFTP backend on a fresh sshd, signed in as the test user with a key of
// the test's own, and helpers that lay out and read the server's files
// directly. Files laid out here belong to the test user, as if the user had
// made them over SFTP.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "korvel_core/remote/sftp.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {

class SftpBackend {
 public:
  explicit SftpBackend(SshdOptions options = {}, std::string root = "",
                       korvel_core::remote::sftp::Clocks clocks = {});

  Sshd& server() { return server_; }
  const korvel_core::remote::sftp::Sftp& sftp() const { return sftp_; }

  // A path below the server's starting folder.
  std::filesystem::path at(const std::string& rel) const { return server_.files() / rel; }
  // Files, folders (with their parents) and links of the test user.
  void put(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  void folder(const std::string& rel) const;
  void link(const std::string& rel, const std::string& target) const;
  // The file's modification time, whole seconds, without following a link.
  void set_mtime(const std::string& rel, std::int64_t seconds) const;
  std::int64_t mtime(const std::string& rel) const;
  mode_t mode(const std::string& rel) const;
  std::string read(const std::string& rel) const { return read_file(at(rel)); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(std::filesystem::symlink_status(at(rel))); }

  // The SFTP server's request log lines that begin with one of `kinds`
  // ("open", "remove", "rename", "posix-rename", "rmdir", ...), in order:
  // `open "a.txt" flags READ mode 0666`.
  std::vector<std::string> requests(const std::vector<std::string>& kinds) const;

 private:
  void own(const std::filesystem::path& p) const;

  Sshd server_;
  TempDir home_;
  korvel_core::remote::sftp::Sftp sftp_;
};

}  // namespace korvel_test
