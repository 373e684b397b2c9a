#pragma once
// Whether the server already holds a local file's content; private to the
// engine's sources. An upload the server stored whose answer never arrived
// (the client stopped first) is replayed with the precondition of the version
// before it, and fails it: the file found then is our own content, not a
// change made elsewhere.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/async_names.hpp"
#include "korvel_core/async/runtime.hpp"
#include "engine/ledger/ledger.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/model.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_core/remote/stream.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::upload {

// Up to this size the server's file is fetched whole and hashed when no
// digest of it is at hand.
inline constexpr std::uint64_t whole_compare_limit = 16 * 1024 * 1024;
// From this size on, the server's own digest is asked for first (on a server
// that offers delta downloads), so the file itself need not travel.
inline constexpr std::uint64_t digest_threshold = 1024 * 1024;

using Digest = std::array<std::uint8_t, 32>;
// The digest of the server's file as of one version of it.
struct TheirDigest {
  Digest digest{};
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> mtime;
};

// The server's observation of `path` when its file has the same size and the
// same SHA-256 as the local `file` of `size` bytes; none when it holds other
// content or none, or when telling would cost more than the limits above
// allow. Fails when the comparison could not be made now (the server or the
// local file could not be read), to be tried again later.
// `theirs`, when given, gets the digest of the server's file when one was
// had, for `sent_from_here` to use.
runtime::Task<Expected<std::optional<model::Observation>, IoError>> same_on_server(
    std::shared_ptr<Engine> engine, path::RelPath path, std::filesystem::path file, std::uint64_t size,
    std::optional<TheirDigest>* theirs = nullptr);

// The upload body `body`, which hands what it carried (its length and
// SHA-256) to `record` just before it ends, so the record is made before the
// server can have stored the upload. Content changed while it is read is
// recorded as it went, torn or not. Without a recorder, `body` itself.
remote::stream::ByteStreamPtr recording(remote::stream::ByteStreamPtr body, ledger::Ledger::SentRecorder record);

// Whether the server's file at `path`, which `found` describes, holds
// content an upload of ours sent there (see `remember_sent`): then it is no
// change made elsewhere, though this run never learnt its version. Fails
// when the comparison could not be made now.
// `known`: a digest of the server's file had already; used when it is of
// the version `found` describes (same size and time).
// `which`: any of the few uploads remembered, or only the last one sent.
enum class SentWhich { any, last };
// Which uploads of ours the server's version of a path may be, for it to be
// replaced or removed as ours. After another client's change was reported
// there (`doubted`), only the last one sent: reports name no version, so a
// late report of a change this run had fetched already is counted against
// our next upload, and that upload's own report is the one left over. The
// server still holding our last upload keeps no other client's change; an
// older upload of ours there may have been put back by someone.
inline SentWhich which_sent(bool doubted) { return doubted ? SentWhich::last : SentWhich::any; }
runtime::Task<Expected<bool, IoError>> sent_from_here(std::shared_ptr<Engine> engine, path::RelPath path,
                                                      remote::file::FileInfo found,
                                                      std::optional<TheirDigest> known = std::nullopt,
                                                      SentWhich which = SentWhich::any);

}  // namespace korvel_core::engine::upload
