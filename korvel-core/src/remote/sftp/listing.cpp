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
  // never an empty listing. Each batch becomes entries as it comes: the
  // server's records, with their long names, take twice the room, and a
  // folder of 100,000 files would hold tens of megabytes of them at once.
  auto handle = co_await client->opendir(folder);
  if (!handle) co_return unexpected(std::move(handle).error());
  std::vector<file::FileInfo> out;
  // Links, by their place in `out` and their name as the server sent it:
  // followed once the folder is read.
  std::vector<std::pair<std::size_t, std::string>> links;
  for (;;) {
    auto batch = co_await client->readdir(*handle);
    if (!batch) {
      client->close_later(*handle);
      co_return unexpected(std::move(batch).error());
    }
    if (!*batch) break;
    for (const auto& entry : **batch) {
      if (hidden_name(entry.name)) continue;
      if (is_link(entry.attrs)) links.emplace_back(out.size(), entry.name);
      out.push_back(info(entry.name, entry.attrs));
    }
  }
  client->close_later(*handle);

  std::string_view parent = path;
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  // Shown as what it points to; a link that leads nowhere readable is left
  // out.
  std::vector<bool> unreadable(links.empty() ? 0 : out.size(), false);
  for (const auto& [i, name] : links) {
    const auto target = remote(fmt::format("{}/{}", parent, name));
    auto followed = co_await client->stat(target);
    if (followed)
      out[i] = info(name, *followed);
    else
      unreadable[i] = true;
  }
  if (!links.empty()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!unreadable[i]) {
        if (kept != i) out[kept] = std::move(out[i]);
        ++kept;
      }
    out.resize(kept);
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
