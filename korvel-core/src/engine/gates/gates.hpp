#pragma once
// Per-path mutual exclusion for transfers, and folder freezes.
//
// A gate is a shared asynchronous mutex guarding nothing but the right to
// transfer its path: a save replay holds its path's upload gate for the whole
// upload; a download starter holds the hydrate gate while it registers the
// download. The maps hand out gates under short blocking locks and forget
// idle gates lazily. A freeze keeps folder paths in the engine's frozen set
// while the server renames them; replays under a frozen path are deferred.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel_core/path.hpp"

namespace korvel_core::async::mutex {
class AsyncMutex;
}
namespace korvel_core::engine::download {
class Reader;
}

namespace korvel_core::engine::gates {

using path::RelPath;
using Gate = std::shared_ptr<async::mutex::AsyncMutex>;

struct GateMap {
  std::mutex mutex;
  // The map holds one reference to each gate; a gate nobody else holds is idle.
  std::unordered_map<RelPath, Gate> gates;
};

// The gate of `path`, made when missing. Idle gates of the map are dropped
// first, so two callers for one path always share a gate while either holds it.
Gate gate(GateMap& map, const RelPath& path);
// The gates in use for `path` and, with `subtree`, for every path beneath it;
// locking and releasing each in turn waits out the transfers they guard.
std::vector<Gate> gates_in_use(GateMap& map, const RelPath& path, bool subtree);

struct Readers {
  std::mutex mutex;
  std::unordered_map<RelPath, std::shared_ptr<download::Reader>> map;
  // The part files of the downloads starting or running (by `part_key`). A
  // download enters its part file here before it makes the file or its
  // folders, and leaves once the file is renamed or removed: pruning the
  // cache, which asks under the same lock, spares them and the folders
  // above them, so a download starting in the middle of a prune keeps its file.
  std::set<std::string> parts;
};

// Detaches the running download of `rel`, if any (see `Reader::detach`),
// and takes it out of the map: later opens and reads of the path start
// their own. Its part file stays spared until the download ends.
void detach(Readers& readers, const RelPath& rel);

// The key of a part file (or cache folder) in `Readers::parts`.
std::string part_key(const std::filesystem::path& path);
// Whether a prune must leave `path` alone: it is the part file of a
// download that is starting or running, or, for a folder, lies above one.
// The caller holds the readers' lock.
bool spared(const Readers& readers, const std::filesystem::path& path, bool folder);

struct Transfers {
  GateMap hydrate_gates;
  Readers readers;  // running downloads, one per path; the gates never touch it
  GateMap upload_gates;

  Gate upload_gate(const RelPath& path) { return gate(upload_gates, path); }
  Gate hydrate_gate(const RelPath& path) { return gate(hydrate_gates, path); }
};

class Frozen;

// The folder paths whose move on the server is under way. A path frozen by
// two overlapping guards stays frozen until both are gone.
class FrozenSet {
 public:
  Frozen freeze(std::vector<RelPath> paths);
  // True when the path equals or lies under a frozen path.
  bool is_frozen(const RelPath& path) const;
  // The frozen paths.
  std::vector<RelPath> paths() const;

 private:
  friend class Frozen;
  void thaw(const std::vector<RelPath>& paths);

  mutable std::mutex mutex_;
  std::map<RelPath, std::size_t> paths_;  // path -> number of guards holding it
};

// Ends the freeze of its paths when dropped, also when the rename that made
// it is abandoned.
class Frozen {
 public:
  Frozen(Frozen&& other) noexcept
      : paths_(std::move(other.paths_)), set_(std::exchange(other.set_, nullptr)) {}
  Frozen& operator=(Frozen&&) = delete;
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  ~Frozen() {
    if (set_) set_->thaw(paths_);
  }

  const std::vector<RelPath>& paths() const { return paths_; }

 private:
  friend class FrozenSet;
  Frozen(std::vector<RelPath> paths, FrozenSet& set) : paths_(std::move(paths)), set_(&set) {}
  std::vector<RelPath> paths_;
  FrozenSet* set_;
};

}  // namespace korvel_core::engine::gates
