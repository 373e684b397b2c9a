// Sftp::mkdir, Sftp::mv and Sftp::rm: folder creation, moves that replace
// their destination, and the removal of files and whole folder trees. SFTP
// version 3 removes only empty folders, so a tree is taken apart here, depth
// first.

#include <fmt/format.h>

#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "korvel_core/remote/sftp/info.hpp"

namespace korvel_core::remote::sftp {
namespace {

using error::Error;

// One folder still to be handled: its entries first, then itself.
struct Pending {
  std::string path;  // server path, ending in "/"
  bool listed = false;
};

// After a plain RENAME refused: replaces an existing destination that the
// source may replace (a file by a file, an empty folder by a folder) in
// steps that each leave everything findable, and puts it back should the
// move itself fail. Anything else keeps the server's refusal.
Task<Outcome<void>> replace(Client& client, const std::string& source, const std::string& destination,
                            Error refusal) {
  auto there = co_await client.lstat(destination);
  if (!there) co_return unexpected(std::move(refusal));
  auto moving = co_await client.lstat(source);
  if (!moving || is_dir(*moving) != is_dir(*there)) co_return unexpected(std::move(refusal));

  if (is_dir(*there)) {
    // The server's RMDIR is the test for emptiness: a folder with anything
    // in it stays as it is.
    if (!co_await client.rmdir(destination)) co_return unexpected(std::move(refusal));
    auto moved = co_await client.rename(source, destination);
    if (!moved) {
      packets::Attrs mode;
      if (there->permissions) mode.permissions = *there->permissions & 0777;
      co_await client.mkdir(destination, mode);
    }
    co_return moved;
  }

  // The old file waits under a hidden name until the new one is in place. A
  // file already there is the one of a replacement cut short after it put
  // its destination aside: that file had been given up for a newer one.
  const auto aside = aside_path(destination);
  auto put_aside = co_await client.rename(destination, aside);
  if (!put_aside) {
    co_await client.remove(aside);
    put_aside = co_await client.rename(destination, aside);
    if (!put_aside) co_return put_aside;
  }
  auto moved = co_await client.rename(source, destination);
  if (!moved) {
    // When this fails too (the connection broke), the old file stays aside
    // and a later replacement of the same destination clears it.
    co_await client.rename(aside, destination);
    co_return moved;
  }
  // A removal that fails leaves the replaced file hidden; the move is done.
  co_await client.remove(aside);
  co_return Outcome<void>();
}

}  // namespace

Result<void> Sftp::mkdir(std::string path) const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  auto client = std::move(*session);
  const auto target = remote(path);
  // No attributes: the folder gets the server's default mode.
  co_return co_await client->mkdir(target);
}

Result<void> Sftp::mv(std::string from, std::string to) const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  auto client = std::move(*session);
  const auto source = remote(from);
  const auto destination = remote(to);
  if (client->extensions().posix_rename) co_return co_await client->posix_rename(source, destination);
  // A plain RENAME may refuse an existing destination (OpenSSH's does).
  auto moved = co_await client->rename(source, destination);
  if (moved) co_return moved;
  co_return co_await replace(*client, source, destination, std::move(moved).error());
}

Result<void> Sftp::rm(std::string path) const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  auto client = std::move(*session);
  if (!path.ends_with('/')) {
    const auto target = remote(path);
    co_return co_await client->remove(target);
  }

  // No link is ever followed: each folder is looked at with LSTAT before
  // it is read, and a link found there is removed itself, so nothing that
  // it points to (perhaps outside the tree) is touched. Listings tell
  // folders from the rest by what the server says of each entry; a server
  // that describes links by their targets is caught by that LSTAT too.
  std::vector<Pending> stack{{path, false}};
  while (!stack.empty()) {
    auto folder = std::move(stack.back());
    stack.pop_back();
    const auto target = remote(folder.path);
    if (folder.listed) {
      auto removed = co_await client->rmdir(target);
      if (!removed) co_return removed;
      continue;
    }
    auto attrs = co_await client->lstat(target);
    if (!attrs) co_return unexpected(std::move(attrs).error());
    if (!is_dir(*attrs)) {
      // The path named as a folder is a file: it stays, and the caller
      // must not take it for gone.
      if (folder.path == path && !is_link(*attrs))
        co_return unexpected(Error::from_sftp(fmt::format("{} is not a folder", target)));
      auto removed = co_await client->remove(target);
      if (!removed) co_return removed;
      continue;
    }
    auto entries = co_await client->read_dir(target);
    if (!entries) co_return unexpected(std::move(entries).error());
    stack.push_back({folder.path, true});
    for (const auto& entry : *entries) {
      // "." and "..", and names that would lead out of the folder.
      if (!usable_name(entry.name)) continue;
      if (is_dir(entry.attrs)) {
        stack.push_back({fmt::format("{}{}/", folder.path, entry.name), false});
        continue;
      }
      const auto child = remote(fmt::format("{}{}", folder.path, entry.name));
      auto removed = co_await client->remove(child);
      if (!removed) co_return removed;
    }
  }
  co_return Outcome<void>();
}

}  // namespace korvel_core::remote::sftp
