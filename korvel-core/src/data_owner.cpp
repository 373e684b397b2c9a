/*
 * Records which server a data folder belongs to, in a small file inside it. `check` turns the
 * server address into an identity, reads the record and, if there is none, falls back to the
 * server of a saved sign-in that still has a token; it refuses with EBUSY when that holder
 * differs. The returned `Claim` goes to `take`, which writes the record only when none existed,
 * and `release` unlinks it.
 */
#include "korvel_core/data_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "korvel_core/config.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/remote/explain.hpp"
#include "korvel_core/remote/server_identity.hpp"
#include "korvel_core/text.hpp"
#include "korvel_core/write_atomic.hpp"

namespace korvel_core::data_owner {
namespace {

std::filesystem::path file_in(const std::filesystem::path& data) { return data / file_name; }

// A failure about the record, named as the user finds it.
IoError about(const std::filesystem::path& file, int code) {
  return IoError::with_text(code, file.string() + ": " + IoError::os(code).to_string());
}

// The recorded owner; none when there is no record (or an empty one).
Expected<std::optional<std::string>, IoError> recorded(const std::filesystem::path& data) {
  const auto file = file_in(data);
  // O_NONBLOCK keeps a FIFO under the file's name from hanging the open.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A missing record means no owner; any other failure to open is reported with the file's name.
    if (errno == ENOENT) return std::optional<std::string>();
    return unexpected(about(file, errno));
  }
  auto text = read_all(fd.get());
  if (!text) return unexpected(about(file, text.error().code()));
  // Trimming drops the newline `take` writes, so a file holding only whitespace counts as no
  // record at all.
  const auto identity = text::trim(*text, " \t\r\n");
  if (identity.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(identity));
}

// The server of the saved sign-in, while it is signed in.
std::optional<std::string> signed_in(const std::filesystem::path& data) {
  const auto saved = config::load(data);
  if (saved.token.empty()) return std::nullopt;
  return remote::server_identity(saved.url);
}

}  // namespace

Expected<Claim, IoError> check(const std::filesystem::path& data, std::string_view server) {
  auto identity = remote::server_identity(server);
  if (!identity)
    return unexpected(IoError::with_text(EINVAL, std::string(server) + " is not a valid server address"));
  auto found = recorded(data);
  if (!found) return unexpected(std::move(found).error());
  const bool has_record = found->has_value();
  // Without a record, a folder signed in to server A still counts as held by A: checking it
  // against server B fails, while checking against A passes with `recorded` false.
  const auto holder = has_record ? std::move(*found) : signed_in(data);
  if (holder && *holder != *identity)
    return unexpected(
        IoError::with_text(EBUSY, remote::explain::data_folder_taken(data.string(), *holder, server)));
  return Claim{std::move(*identity), has_record};
}

Expected<void, IoError> take(const std::filesystem::path& data, const Claim& claim) {
  // A recorded claim already names this identity, since `check` refused any other, so there is
  // nothing to write.
  if (claim.recorded) return {};
  const auto file = file_in(data);
  if (auto written = write_atomic(file, claim.identity + "\n"); !written)
    return unexpected(about(file, written.error().value()));
  return {};
}

Expected<void, IoError> release(const std::filesystem::path& data) {
  const auto file = file_in(data);
  // ENOENT is ignored, so releasing a folder that has no record, or releasing it twice, succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return unexpected(about(file, errno));
  return {};
}

}  // namespace korvel_core::data_owner
