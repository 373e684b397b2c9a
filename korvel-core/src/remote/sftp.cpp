/*
 * An SFTP backend that parses its address but cannot run operations. make takes host, port (22 by
 * default), user and a trimmed root path from the URL, and sets ssh_dir_ under the process user's
 * home. Every operation returns an api error made from "sftp: " and unavailable.
 */
#include "korvel_core/remote/sftp.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "korvel_core/remote/url.hpp"

namespace korvel_core::remote::sftp {
namespace {

using error::Error;

Error not_built() { return Error::api(fmt::format("sftp: {}", unavailable)); }

std::filesystem::path home_of_process_user() {
  // A fixed 16384-byte buffer for the password entry. A call that needs more fails and gives no
  // home.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // On any failure, or an entry with no home, the path is empty, so ssh_dir_ becomes the relative
  // ".ssh".
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

}  // namespace

Expected<Sftp, Error> Sftp::make(std::string_view text, bool insecure) {
  auto parsed = url::parse(text);
  if (!parsed) return unexpected(Error(error::Url{std::move(parsed).error()}));
  // A host given as empty is refused like a missing one.
  if (!parsed->host || parsed->host->empty()) return unexpected(Error::api("missing host"));
  Sftp s;
  s.host_ = *parsed->host;
  s.port_ = parsed->port.value_or(22);
  s.user_ = parsed->username;
  // Leading slashes, then "~/" prefixes, then trailing slashes are trimmed, so "/~/docs/" gives
  // "docs".
  std::string_view root = parsed->path;
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (root.substr(0, 2) == "~/") root.remove_prefix(2);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  s.root_ = std::string(root);
  s.ssh_dir_ = home_of_process_user() / ".ssh";
  s.insecure_ = insecure;
  return s;
}

// Each operation fails at once with the same not_built error.
Result<std::string> Sftp::probe() const { co_return unexpected(not_built()); }
Result<std::vector<file::FileInfo>> Sftp::ls(std::string) const { co_return unexpected(not_built()); }
Result<file::FileInfo> Sftp::stat(std::string) const { co_return unexpected(not_built()); }
Result<std::optional<Time>> Sftp::save(std::string, stream::ByteStreamPtr, std::optional<Time>) const {
  co_return unexpected(not_built());
}
Result<stream::Download> Sftp::cat(std::string) const { co_return unexpected(not_built()); }
Result<stream::Bytes> Sftp::cat_range(std::string, std::uint64_t, std::uint64_t) const {
  co_return unexpected(not_built());
}
Result<void> Sftp::mkdir(std::string) const { co_return unexpected(not_built()); }
Result<void> Sftp::mv(std::string, std::string) const { co_return unexpected(not_built()); }
Result<void> Sftp::rm(std::string) const { co_return unexpected(not_built()); }
Result<void> Sftp::logout() const { co_return unexpected(not_built()); }

}  // namespace korvel_core::remote::sftp
