#pragma once
// LocalStore: the port through which the sync engine reaches the local cache
// without knowing how the mount side keeps it. The FUSE side's cache tree
// implements it; the engine's tests use an in-memory folder of their own.
//
// An abstract class rather than a template parameter of the engine: the
// engine's many translation units then compile once, against this header
// only, and the five calls here are far off any hot path.
//
// Every operation may be called from several threads at once (the scheduler,
// replay and download tasks, the pin sweep and the mount's workers): an
// implementation guards its own mutable state.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/path.hpp"

namespace korvel_core::port {

using path::RelPath;

class LocalStore {
 public:
  virtual ~LocalStore() = default;

  // The folder under which the cache copy of each remote file lies: the copy
  // of a file is this folder joined with the file's relative path.
  virtual const std::filesystem::path& cache_root() const = 0;
  // The ledger database file; its parent folder is the data folder that
  // holds the configuration file.
  virtual const std::filesystem::path& ledger_path() const = 0;
  // The name of this machine, put into the names of conflicted copies. By
  // default the host name, asked of the kernel on every call.
  virtual std::string device() const;
  // Moves the cache copy of `from` to that of `to`, creating the missing
  // parent folders of the target.
  virtual Expected<void, IoError> relocate(const RelPath& from, const RelPath& to) const = 0;
  // The server took a change at `rel` (new content, a file moved there or
  // away, a newer version it keeps): what was listed of its folder before is
  // out of date. After an upload, `modified` is the cache copy's
  // modification time read just after it, when it could be.
  virtual void settled(const RelPath& rel,
                       std::optional<std::filesystem::file_time_type> modified) const = 0;
  // The server no longer holds `rel`: its removal, or a move away from it,
  // took. Unlike `settled`, a listing fetched before this may still show the
  // path, and must not bring it back. By default the same as `settled`.
  virtual void removed(const RelPath& rel) const { settled(rel, std::nullopt); }
};

// The host name from uname's node name, invalid UTF-8 replaced by U+FFFD.
std::string host_device();

}  // namespace korvel_core::port
