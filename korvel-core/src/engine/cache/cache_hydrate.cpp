// The cache facade's downloads: hydration, which waits for the cache copy
// to be current, and prefetch, which only starts the download.

#include <sys/stat.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "engine/async_names.hpp"
#include "engine/cache/sweep.hpp"
#include "engine/gates/gates.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"

namespace korvel_core::engine::cache {

namespace {

constexpr std::string_view log_target = "korvel_core::engine::cache";

// `fetch_start` under the path's hydrate gate, so that two callers for one
// path share one download; the gate is not held while the download runs.
// A download the pin sweep started becomes the caller's too, so that
// unpinning no longer cancels it; one cancelled just before is left to end,
// and a download of the caller's own is started.
runtime::Task<Expected<std::shared_ptr<download::Reader>, IoError>> start(
    std::shared_ptr<Engine> engine, path::RelPath rel, std::optional<model::Observation> known,
    std::optional<std::filesystem::path> base) {
  auto gate = engine->transfers().hydrate_gate(rel);
  auto held = co_await gate->async_lock(boost::asio::use_awaitable);
  for (;;) {
    auto fetch = download::fetch_start(engine, rel, known, base);
    auto reader = co_await std::move(fetch);
    if (!reader || !*reader || sweep::disown(*engine, **reader)) co_return reader;
  }
}

// The facade's operations are plain functions over a shared engine: a task
// must not refer to the facade value, which may be gone when it runs.
runtime::Task<Expected<model::Observation, IoError>> hydrate_observed(std::shared_ptr<Engine> engine,
                                                                     path::RelPath rel,
                                                                     std::optional<model::Observation> known,
                                                                     std::optional<std::filesystem::path> base) {
  auto reader = co_await start(engine, rel, known, std::move(base));
  if (!reader) co_return unexpected(std::move(reader).error());
  const auto cache = engine->local().cache_root() / rel.str();
  struct ::stat meta {};
  if (*reader) {
    auto done = co_await (*reader)->done();
    if (done || done.error().kind() == IoError::Kind::NotFound) co_return done;
    // The server would not give its version: as when it cannot be asked at
    // all, the copy here is what the file holds, and is worked on. A save
    // of it still names the version it was made from, so a newer one on
    // the server is not overwritten unseen.
    if (::stat(cache.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) co_return done;
    KLOG_DEBUG("hydrate {}: {}; serving the cache", rel, done.error());
    co_return model::Observation::of_local(meta);
  }
  if (::stat(cache.c_str(), &meta) != 0) co_return unexpected(IoError::os(errno));
  co_return model::Observation::of_local(meta);
}

runtime::Task<Expected<void, IoError>> hydrate(std::shared_ptr<Engine> engine, path::RelPath rel,
                                               std::optional<model::Observation> known,
                                               std::optional<std::filesystem::path> base) {
  auto seen = co_await hydrate_observed(std::move(engine), std::move(rel), known, std::move(base));
  if (!seen) co_return unexpected(std::move(seen).error());
  co_return Expected<void, IoError>{};
}

runtime::Task<Expected<void, IoError>> prefetch(std::shared_ptr<Engine> engine, path::RelPath rel,
                                                std::optional<model::Observation> known,
                                                std::optional<std::filesystem::path> base) {
  // The reader, when one came back, is let go: reads wait on it through the
  // readers map.
  auto reader = co_await start(std::move(engine), std::move(rel), known, std::move(base));
  if (!reader) co_return unexpected(std::move(reader).error());
  co_return Expected<void, IoError>{};
}

}  // namespace

runtime::Task<Expected<model::Observation, IoError>> Cache::hydrate_observed(
    path::RelPath rel, std::optional<model::Observation> known, std::optional<std::filesystem::path> base) const {
  return cache::hydrate_observed(engine_, std::move(rel), known, std::move(base));
}

runtime::Task<Expected<void, IoError>> Cache::hydrate(path::RelPath rel, std::optional<model::Observation> known,
                                                      std::optional<std::filesystem::path> base) const {
  return cache::hydrate(engine_, std::move(rel), known, std::move(base));
}

runtime::Task<Expected<void, IoError>> Cache::prefetch(path::RelPath rel, std::optional<model::Observation> known,
                                                       std::optional<std::filesystem::path> base) const {
  return cache::prefetch(engine_, std::move(rel), known, std::move(base));
}

}  // namespace korvel_core::engine::cache
