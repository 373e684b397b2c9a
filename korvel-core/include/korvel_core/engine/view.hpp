#pragma once
// View: the merged view of pending local work and remote listings through
// which the mount lists folders and decides whether a cached copy is
// current. A small value that shares the engine; it has no state of its
// own and holds the engine's state lock only for short moments.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/model.hpp"
#include "korvel_core/remote/file.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::view {

using model::Observation;
using path::RelPath;
using remote::file::FileInfo;

class View {
 public:
  explicit View(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Turns the server's listing of `dir` into what the folder will hold once
  // the pending work is done: entries that will be gone are dropped, files
  // moved in and new local files are appended (after the server's entries,
  // each group in path order). Entries with unusable names are dropped too.
  void merge(const RelPath& dir, std::vector<FileInfo>& listing) const;
  // What `merge` makes of the one child `path` of its folder, given the
  // server's entry of that name (none: not listed): the same answer, found
  // from the pending work on that path alone, with at most one look at its
  // cache copy, whatever else waits in the folder.
  std::optional<FileInfo> merge_child(const RelPath& path, std::optional<FileInfo> listed) const;
  // Learns the server's state of the listed files: records the observation
  // of each file that no pending work touches, that is not local-only, and
  // whose cache copy is missing or matches the listing.
  // `changed_since`, when given, names the files whose change of ours the
  // server took after the listing was asked: the listing has them in an
  // older version than the one that change made, whatever their times say.
  // It is asked under the state's lock, where the ledger learns what a
  // change made, and only once it is recorded.
  void note(const RelPath& dir, const std::vector<FileInfo>& listing,
            const std::function<std::set<std::string, std::less<>>()>& changed_since = {}) const;
  // The folder as the ledger remembers it: files in path order, then one
  // folder per first component of deeper paths, in name order.
  std::vector<FileInfo> remembered(const RelPath& dir) const;
  // The one child `path` as `remembered` of its folder has it, found from
  // that name alone.
  std::optional<FileInfo> remembered_child(const RelPath& path) const;
  // The one child `path` once the server took a change of ours there that a
  // listing in hand predates: as `merge_child` makes it of what the ledger
  // remembers, both read at one moment, so that the version before the
  // change is never given. None when nothing here knows the name.
  std::optional<FileInfo> settled_child(const RelPath& path) const;
  // The metadata of the cache copy of a local-only path; none otherwise.
  std::optional<struct ::stat> pending_metadata(const RelPath& path) const;
  // The version of the path's cache copy when a download put it in place
  // after `listed` was the server's: a newer version, of the copy's size.
  // None otherwise.
  std::optional<Observation> landed_after(const RelPath& path, const Observation& listed) const;
  // The time to show for the server's version `version` of the file at
  // `path` instead of the server's own: the time the file showed while its
  // content was ours alone, when that version is what our upload of that
  // content made. None for any other version (another client's shows the
  // server's time).
  std::optional<std::chrono::system_clock::time_point> shown(const RelPath& path,
                                                             const Observation& version) const;
  // The cache copy may be served for the server's version `remote`. Local
  // content counts only while its copy is there: a conflict that set it
  // aside (under its conflicted copy's name) left the path to the server's
  // version.
  bool current(const RelPath& path, const Observation& remote) const;
  // The ledger knows nothing of the path: no observation, not local-only.
  bool untracked(const RelPath& path) const;
  // Before an overwrite of an untracked file: asks the server for its state
  // and records it, so the upload that follows expects that version.
  async::runtime::Task<void> overwriting(RelPath path) const;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace korvel_core::engine::view
