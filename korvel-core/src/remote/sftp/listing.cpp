// Sftp::ls and Sftp::stat: folder listings and single entries, with links
// described by what they point to.

#include <fmt/format.h>

#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "korvel_core/remote/sftp/info.hpp"

namespace korvel_core::remote::sftp {

Result<std::vector<file::FileInfo>> Sftp::ls(std::string path) const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  auto client = std::move(*session);
  const auto folder = remote(path);
  // The whole folder or nothing: a folder that cannot be read is an error,
  // never an empty listing.
  auto entries = co_await client->read_dir(folder);
  if (!entries) co_return unexpected(std::move(entries).error());

  std::string_view parent = path;
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  std::vector<file::FileInfo> out;
  out.reserve(entries->size());
  for (auto& entry : *entries) {
    if (hidden_name(entry.name)) continue;
    if (is_link(entry.attrs)) {
      // Shown as what it points to; a link that leads nowhere readable is
      // left out.
      const auto target = remote(fmt::format("{}/{}", parent, entry.name));
      auto followed = co_await client->stat(target);
      if (!followed) continue;
      entry.attrs = std::move(*followed);
    }
    out.push_back(info(entry.name, entry.attrs));
  }
  co_return names::children(std::move(out), path);
}

Result<file::FileInfo> Sftp::stat(std::string path) const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  auto client = std::move(*session);
  const auto target = remote(path);
  auto attrs = co_await client->stat(target);
  if (!attrs) co_return unexpected(std::move(attrs).error());
  co_return info(path, *attrs);
}

}  // namespace korvel_core::remote::sftp
