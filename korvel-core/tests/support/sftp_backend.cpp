/*
 * Starts sshd, points an Sftp client at it as the test user, and lays out or inspects the server's
 * files straight on disk. Every file, link and newly made folder is chowned to the test user, so
 * the server treats them as that user's own.
 */
#include "support/sftp_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/test_user.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using korvel_core::remote::sftp::Address;
using korvel_core::remote::sftp::Clocks;
using korvel_core::remote::sftp::Sftp;

}  // namespace

SftpBackend::SftpBackend(SshdOptions options, std::string root, Clocks clocks)
    : server_(std::move(options)),
      sftp_(Address{server_.host(), server_.port(), login_name(), std::move(root)}, home_ / ".ssh", false, clocks) {
  server_.prepare_client(home_ / ".ssh");
}

void SftpBackend::own(const fs::path& p) const {
  const auto user = test_user();
  // Throws when there is no test user or when lchown fails; lchown changes a link itself, not its
  // target.
  if (!user || ::lchown(p.c_str(), user->uid, user->gid) != 0)
    throw std::runtime_error("cannot hand " + p.string() + " to the test user");
}

void SftpBackend::put(const std::string& rel, const std::string& content, mode_t mode) const {
  const auto p = at(rel);
  folder(fs::path(rel).parent_path().string());
  write_file(p, content);
  own(p);
  ::chmod(p.c_str(), mode);
}

void SftpBackend::folder(const std::string& rel) const {
  fs::path p = server_.files();
  for (const auto& part : fs::path(rel)) {
    // Example: "a/b" creates files/a, then files/a/b; only folders this call creates are chowned,
    // and existing ones keep their owner.
    if (part.empty()) continue;
    p /= part;
    if (fs::create_directory(p)) own(p);
  }
}

void SftpBackend::link(const std::string& rel, const std::string& target) const {
  folder(fs::path(rel).parent_path().string());
  fs::create_symlink(target, at(rel));
  own(at(rel));
}

void SftpBackend::set_mtime(const std::string& rel, std::int64_t seconds) const {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + rel);
}

std::int64_t SftpBackend::mtime(const std::string& rel) const {
  struct stat st {};
  if (::lstat(at(rel).c_str(), &st) != 0) throw std::runtime_error("no " + rel);
  return st.st_mtim.tv_sec;
}

mode_t SftpBackend::mode(const std::string& rel) const {
  struct stat st {};
  if (::lstat(at(rel).c_str(), &st) != 0) throw std::runtime_error("no " + rel);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

std::vector<std::string> SftpBackend::requests(const std::vector<std::string>& kinds) const {
  // One request a line: `open "a" flags READ mode 0666`.
  std::istringstream log(server_.sftp_log());
  std::vector<std::string> out;
  for (std::string text; std::getline(log, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    for (const auto& kind : kinds)
      if (text.rfind(kind + " ", 0) == 0) {
        out.push_back(text);
        break;
      }
  }
  return out;
}

}  // namespace korvel_test
