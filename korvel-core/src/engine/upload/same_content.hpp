#pragma once
// Whether the server already holds a local file's content; private to the
// engine's sources. An upload the server stored whose answer never arrived
// (the client stopped first) is replayed with the precondition of the version
// before it, and fails it: the file found then is our own content, not a
// change made elsewhere.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/async_names.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/model.hpp"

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

// The server's observation of `path` when its file has the same size and the
// same SHA-256 as the local `file` of `size` bytes; none when it holds other
// content or none, or when telling would cost more than the limits above
// allow. Fails when the comparison could not be made now (the server or the
// local file could not be read), to be tried again later.
runtime::Task<Expected<std::optional<model::Observation>, IoError>> same_on_server(
    std::shared_ptr<Engine> engine, path::RelPath path, std::filesystem::path file, std::uint64_t size);

}  // namespace korvel_core::engine::upload
