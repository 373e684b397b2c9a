// Thumbnails for the mount's previews: the server's ready-made image, so a
// preview never downloads the whole file.

#include <optional>

#include "engine/async_names.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine::fs {
namespace {
constexpr std::string_view log_target = "korvel_core::engine::fs";
}  // namespace

// Takes the size the ledger last observed, else asks the server for it; a file over
// `thumbnail_limit` gets empty bytes rather than an error, and a server without `quorvanta` gets
// Unsupported.
runtime::Task<Expected<remote::stream::Bytes, remote::error::Error>> Fs::thumbnail(const RelPath& rel) const {
  const auto engine = engine_;
  std::optional<std::uint64_t> size;
  {
    // The block releases the ledger lock before any server call is awaited.
    auto guard = engine->ledger();
    const auto& seen = guard->ledger.observations;
    if (auto it = seen.find(rel); it != seen.end()) size = it->second.size;
  }
  const auto& remote = *engine->remote();
  if (!size) {
    // A failed stat leaves the size unknown, and the thumbnail is still asked for.
    if (auto info = co_await remote.stat(rel.as_file())) size = info->size;
  }
  if (size && *size > thumbnail_limit) {
    KLOG_DEBUG("thumbnail skipped for {}: file exceeds 10 MiB", rel);
    co_return remote::stream::Bytes{};
  }
  const auto* quorvanta = remote.quorvanta();
  if (!quorvanta) co_return unexpected(remote::error::Error(remote::error::Unsupported{}));
  co_return co_await quorvanta->thumbnail(rel.as_file());
}

}  // namespace korvel_core::engine::fs
