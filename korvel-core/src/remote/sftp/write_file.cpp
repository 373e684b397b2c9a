// Sftp::save: a whole file written beside its target under a temporary name
// and then renamed into place, so that the target never holds part of a
// file; guarded by the modification time the caller last knew.

#include <chrono>

#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "korvel_core/remote/sftp/info.hpp"
#include "korvel_core/remote/sftp/transfer.hpp"

namespace korvel_core::remote::sftp {
namespace {

using error::Error;

// Whole seconds since 1970 of the caller's time; 0 before 1970.
std::uint64_t base_seconds(Time base) {
  const auto s = std::chrono::floor<std::chrono::seconds>(base.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<Time> mtime_of(const packets::Attrs& attrs) {
  if (!attrs.times) return std::nullopt;
  return Time(std::chrono::seconds(attrs.times->mtime));
}

// Writes the body into the open file and closes it; the first failure of
// the body, of the writes or of the close. The CLOSE goes out behind the
// last WRITEs, without waiting a round trip for their answers; every request
// has been answered when it returns.
Task<Outcome<void>> copy_and_close(Client& client, const std::string& handle, stream::ByteStream& body,
                                   FileWriter& writer) {
  Outcome<void> outcome;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) break;
    if (!*chunk) {
      outcome = unexpected(to_remote(chunk->error()));
      break;
    }
    if (auto written = co_await writer.write(**chunk); !written) {
      outcome = std::move(written);
      break;
    }
  }
  writer.send_rest();
  auto closing = client.start_close(handle);
  auto written = co_await writer.finish();
  auto closed = Client::expect_ok(co_await closing.get());
  if (outcome && !written) outcome = std::move(written);
  if (outcome && !closed) outcome = std::move(closed);
  co_return outcome;
}

}  // namespace

Result<std::optional<Time>> Sftp::save(std::string path, stream::ByteStreamPtr body,
                                       std::optional<Time> base) const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  auto client = std::move(*session);
  const auto target = remote(path);
  const auto temporary = upload_path(target);

  // One STAT serves the precondition and tells the permission bits to keep.
  std::optional<packets::Attrs> current;
  {
    auto found = co_await client->stat(target);
    if (found) {
      current = std::move(*found);
    } else if (base && !found.error().is<error::NotFound>()) {
      co_return unexpected(std::move(found).error());
    }
  }
  if (base && current && current->times && current->times->mtime > base_seconds(*base))
    co_return unexpected(Error(error::PreconditionFailed{}));

  // The new content is as private as the old: the temporary file is created
  // with the target's permission bits (never set-id or sticky ones), and set
  // to them once more, since the server's umask narrows the first and a
  // temporary file left by an earlier upload keeps its own mode.
  packets::Attrs mode;
  if (current && current->permissions && !is_dir(*current)) mode.permissions = *current->permissions & 0777;
  const auto flags = packets::open_flags::write | packets::open_flags::create | packets::open_flags::truncate;
  auto opened = co_await client->open(temporary, flags, mode);
  if (!opened) co_return unexpected(std::move(opened).error());
  const auto handle = std::move(*opened);
  if (mode.permissions) {
    // A server that refuses SETSTAT still created the file with no more
    // than these bits (through its umask); the upload goes on.
    co_await client->fsetstat(handle, mode);
  }

  Outcome<void> outcome;
  {
    FileWriter writer(client, handle);
    outcome = co_await copy_and_close(*client, handle, *body, writer);
  }
  body.reset();
  if (!outcome) {
    co_await client->remove(temporary);
    co_return unexpected(std::move(outcome).error());
  }

  // The STAT that tells the new time follows the rename at once; its answer
  // counts only once the rename succeeded. The content is in place whatever
  // it answers: without the new time the caller learns it at its next look.
  const bool posix = client->extensions().posix_rename;
  // Replaces the target in one step: it holds the old or the new content at
  // every moment, whatever happens to the connection.
  auto renaming = posix ? client->start_posix_rename(temporary, target) : client->start_rename(temporary, target);
  auto fresh = client->start_stat(target);
  if (auto renamed = Client::expect_ok(co_await renaming.get()); !renamed) {
    if (posix) co_return unexpected(std::move(renamed).error());
    // A plain RENAME may refuse an existing target (OpenSSH's does): the
    // target goes first, and the new content stays under the temporary
    // name if the second attempt fails too.
    co_await client->remove(target);
    auto again = co_await client->rename(temporary, target);
    if (!again) co_return unexpected(std::move(again).error());
    fresh = client->start_stat(target);
  }
  auto attrs = Client::expect_attrs(co_await fresh.get());
  if (!attrs) co_return std::optional<Time>();
  co_return mtime_of(*attrs);
}

}  // namespace korvel_core::remote::sftp
