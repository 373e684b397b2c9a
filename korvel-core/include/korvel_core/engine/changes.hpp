#pragma once
// RemoteChanges: one batch of the server's change notices, as the watch task
// hands it to the mount, which asks it folder by folder and path by path
// whether its cached data is affected.

#include <cstddef>
#include <map>
#include <set>

#include "korvel_core/path.hpp"
#include "korvel_core/remote/quorvanta/watch_message.hpp"

namespace korvel_core::engine {

using path::RelPath;

struct RemoteChanges {
  // Folders whose listing changed (the parents of the changed paths),
  // matched exactly.
  std::set<RelPath> dirs;
  // The changed paths, each standing for itself and everything beneath it.
  std::set<RelPath> paths;
  // Each reported path with the number of reports that named it, to tell
  // reports of our own requests from others' (see Notices).
  std::map<RelPath, unsigned> reports;

  // Takes in one notice: "save", "touch", "mkdir" and "rm" record their
  // path, "mv" its path and target (or nothing when the target is unusable);
  // a path holding a NUL byte or a ".." component is refused, and so is
  // every other op.
  void add(remote::quorvanta::WatchMessage message);
  // The folder's listing changed, or the path lies at or under a changed
  // path (a changed root affects everything).
  bool affects(const RelPath& path) const;
  // The number of changed paths.
  std::size_t size() const { return paths.size(); }
  bool empty() const { return paths.empty(); }
};

}  // namespace korvel_core::engine
