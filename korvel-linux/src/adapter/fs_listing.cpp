// The read side of the file facade: folder listings through the listing
// cache, with tombstones and offline fallbacks, and the attributes of a path.

#include <sys/stat.h>

#include <variant>

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/fs.hpp"

namespace korvel_linux::adapter::fs {
namespace {

constexpr std::string_view log_target = "korvel_linux::adapter::fs";

namespace engine = korvel_core::engine;
namespace remote_error = korvel_core::remote::error;

std::chrono::system_clock::time_point to_time_point(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

Expected<std::vector<FileInfo>, IoError> Fs::ls(const RelPath& dir) const {
  const auto& eng = adapter_->engine();
  Listings& listings = adapter_->tree().listings();
  const engine::view::View view(eng);

  std::vector<FileInfo> listing;
  // An answer that is not a listing: the folder's own fault ends the
  // listing, a server out of reach leaves what is known.
  auto unlisted = [&](const remote_error::Error& error) -> std::optional<IoError> {
    if (error.is<remote_error::NotFound>()) return IoError::not_found();
    if (error.is<remote_error::PermissionDenied>()) return IoError::permission_denied();
    if (auto stale = listings.stored(dir)) {
      KLOG_DEBUG("ls {} unreachable, serving stale: {}", dir, error);
      listing = std::move(*stale);
    } else {
      KLOG_DEBUG("ls {} unreachable, serving the ledger: {}", dir, error);
      listing = view.remembered(dir);
    }
    return std::nullopt;
  };
  // At most two fetches: a change during the first one makes the freshness
  // test run again; a change during the second one leaves its answer unstored.
  // While the folder is fetched for someone else, its answer is awaited.
  for (int fetch = 1;; ++fetch) {
    Snapshot snap = listings.begin(dir);
    if (snap.fresh) {
      listing = std::move(*snap.fresh);
      break;
    }
    auto flight = listings.flights().join(dir);
    if (!flight.leads()) {
      auto landing = flight.wait();
      if (landing.error) {
        if (auto failure = unlisted(*landing.error)) return korvel_core::unexpected(std::move(*failure));
        break;
      }
      if (!landing.listing) continue;
      listing = *landing.listing;
      break;
    }
    auto asked = eng->block_on(engine::fs::Fs(eng).ls(dir));
    if (!asked) return korvel_core::unexpected(std::move(asked).error());
    if (!*asked) {
      flight.failed(asked->error());
      if (auto failure = unlisted(asked->error())) return korvel_core::unexpected(std::move(*failure));
      break;
    }
    Stored stored = listings.store(dir, snap.generation, std::move(**asked));
    if (!stored.stored && fetch == 1) {
      flight.again();
      continue;
    }
    listing = std::move(stored.listing);
    flight.listed(listing);
    view.note(dir, listing);
    break;
  }
  view.merge(dir, listing);
  return listing;
}

Expected<std::optional<Attr>, IoError> Fs::attr(const RelPath& path) const {
  if (path.is_root()) return std::optional<Attr>(Attr{0, true, {}});
  if (auto local = engine::view::View(adapter_->engine()).pending_metadata(path)) {
    return std::optional<Attr>(Attr{static_cast<std::uint64_t>(local->st_size), false, to_time_point(local->st_mtim)});
  }
  auto found = adapter_->entry(path);
  if (!found) return korvel_core::unexpected(std::move(found).error());
  if (!*found) return std::optional<Attr>();
  const FileInfo& info = **found;
  return std::optional<Attr>(
      Attr{info.size.value_or(0), info.is_dir, info.mtime.value_or(std::chrono::system_clock::time_point{})});
}

}  // namespace korvel_linux::adapter::fs
