#pragma once
// Cache: the engine's control of the local cache (pins, hydration,
// eviction), called by the mount. A small value that shares the engine.
//
// A cache copy is kept when it is pinned (itself or through a pinned
// folder), when its newest content exists only locally, or when a journal
// plan still names it; everything else may be removed at the next connect.

#include <filesystem>
#include <memory>
#include <set>
#include <optional>
#include <vector>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::cache {

using model::Observation;
using path::RelPath;

class Cache {
 public:
  explicit Cache(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Records the pin and asks for a sweep, which downloads what it covers.
  void pin(const RelPath& rel) const;
  // Removes the pin of exactly this path, stops the sweep's downloads at or
  // under it, and removes the cache copies there that nothing keeps.
  void unpin(const RelPath& rel) const;
  // The path or one of its ancestors is pinned (a pinned root pins the
  // whole tree).
  bool pinned(const RelPath& rel) const;
  // The cache paths that eviction and unpinning leave alone.
  std::vector<std::filesystem::path> keep() const;
  // Prunes the cache folder down to `keep`; after an unreadable ledger, or a
  // ledger made afresh while the cache held files, the folder is set aside
  // instead; while the ledger file was left unread, nothing is touched.
  Expected<void, IoError> evict(const std::filesystem::path& folder) const;

  // Makes the cache copy of `rel` current and waits for it: the observation
  // of the local copy (the recorded one after a download). A current copy,
  // one whose newest content is local, and one served because the server
  // cannot be reached need no download. `known`: the server's version when
  // the caller knows it; `base`: a delta base instead of the cache copy.
  async::runtime::Task<Expected<model::Observation, IoError>> hydrate_observed(
      path::RelPath rel, std::optional<model::Observation> known = std::nullopt,
      std::optional<std::filesystem::path> base = std::nullopt) const;
  // The same, without the observation.
  async::runtime::Task<Expected<void, IoError>> hydrate(path::RelPath rel,
                                                 std::optional<model::Observation> known = std::nullopt,
                                                 std::optional<std::filesystem::path> base = std::nullopt) const;
  // Starts the download when one is needed and returns without waiting for it.
  async::runtime::Task<Expected<void, IoError>> prefetch(path::RelPath rel,
                                                  std::optional<model::Observation> known = std::nullopt,
                                                  std::optional<std::filesystem::path> base = std::nullopt) const;

 private:
  std::shared_ptr<Engine> engine_;
};

// Removes everything under `folder` that neither equals nor lies below a
// path of `keep` (compared component by component), keeping the folders
// that lead to a kept path. The folder itself always stays.
Expected<void, IoError> prune_dir(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& keep);

// Something other than a folder lies in or below `folder`; also when the
// folder cannot be read through. A missing folder holds nothing.
bool holds_files(const std::filesystem::path& folder);
// Moves the cache copy of the folder `from` to `to` with the journal's
// move of it. The target's own copy goes first: it is that of the empty
// folder the move replaces. `cut`: finishing or taking back a move whose
// copy may have gone part of the way, or whose target got files since; the
// source then joins a target holding anything, folder by folder. A file of
// the same name on both sides is replaced with `over` (the target holds
// nothing the journal names), else both stay and the result is ENOTEMPTY.
// A source without a copy moves nothing.
Expected<void, IoError> follow_folder_move(const std::filesystem::path& folder, const path::RelPath& from,
                                           const path::RelPath& to, bool cut, bool over = false);
// Finishes in the cache folder the file moves among `pending` (the journal's
// moves and removals, in order) that a stop cut between their journal row
// and the move of their cache copy (see the definition), before
// `make_cut_files` and anything else looks at the copies.
void finish_cut_moves(const std::filesystem::path& folder, const std::vector<model::Operation>& pending,
                      const std::set<path::RelPath>& written);
// Gives each of the `written` paths that has no file in the cache folder an
// empty one (see the definition for why), before anything replays them.
void make_cut_files(const std::filesystem::path& folder, const std::set<path::RelPath>& written);

}  // namespace korvel_core::engine::cache
