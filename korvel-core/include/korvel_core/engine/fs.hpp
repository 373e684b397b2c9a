#pragma once
// Fs: the file operations the mount calls on the engine. A small value that
// shares the engine, made on the spot by whoever holds it.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_core/remote/stream.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::fs {

using path::RelPath;

class Fs {
 public:
  explicit Fs(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Journals the removal of a file, or of a folder with everything under
  // it, and wakes the scheduler. Never waits; false when the journal on disk
  // could not take a file's removal (the removal must then not happen).
  bool delete_(const RelPath& rel, bool dir) const;

  // The server's preview image of a file, its bytes as sent; empty for a
  // file known to exceed `thumbnail_limit`. Unsupported over SFTP.
  async::runtime::Task<Expected<remote::stream::Bytes, remote::error::Error>> thumbnail(const RelPath& rel) const;
  static constexpr std::uint64_t thumbnail_limit = 10 * 1024 * 1024;

  // The server's listing of the folder, as the server gives it.
  async::runtime::Task<Expected<std::vector<remote::file::FileInfo>, remote::error::Error>> ls(RelPath dir) const;
  // Makes the folder on the server at once; folders are never journaled.
  async::runtime::Task<Expected<void, remote::error::Error>> mkdir(RelPath dir) const;
  // A file: journals the move (ENOSPC when the journal on disk cannot take
  // it); the caller moves the cache copy afterwards, under a `fence` of both
  // paths taken before this call. A folder: stores the move with everything
  // the engine holds under the old name (ledger, queued plans, pending
  // operations, pins) and moves its cache copy, with the scheduler's work on
  // both paths fenced off, then asks the server: succeeds once the server
  // made it, or, when the server does not say, with the move stored and
  // shown, to be finished or taken back once it does. EBUSY for a rename
  // at, into or above a folder whose move is not known to be done.
  async::runtime::Task<Expected<void, IoError>> rename(RelPath from, RelPath to, bool dir) const;

  // While it lives, no plan on one of its paths (or beneath one) is
  // replayed: one that comes meanwhile is tried again shortly. It covers a
  // change journaled before its cache copy is in place: planned and sent
  // in between, it would find no copy and be taken for moved away.
  class Fence {
   public:
    Fence(Fence&&) noexcept = default;
    Fence& operator=(Fence&&) noexcept = default;

   private:
    friend class Fs;
    explicit Fence(std::shared_ptr<void> held) : held_(std::move(held)) {}
    std::shared_ptr<void> held_;
  };
  Fence fence(std::vector<RelPath> paths) const;

  // What a folder move the server has not confirmed yet holds of `path`:
  // its old name is shown nowhere and nothing may be made or moved there
  // (`old_name`), and its new name has no server folder to make a folder
  // in, nor may it move (`new_name`). Both stay so until the move is
  // finished or taken back.
  struct Unsettled {
    bool old_name = false;
    bool new_name = false;
  };
  Unsettled unsettled(const RelPath& path) const;
  // The folders whose move is not known to be done, each as (old, new).
  std::vector<std::pair<RelPath, RelPath>> unsettled_moves() const;
  // A handle of the path was opened for writing; its changes are held back
  // until the last such handle is closed. The number given is the one its
  // close names: the handle is counted wherever a move takes its file.
  std::uint64_t write_opened(const RelPath& rel) const;
  void write_closed(std::uint64_t writer) const;
  // Some handle open for writing writes the file now at `rel`. While one
  // does, its copy stays the path's: a newer version on the server is not
  // fetched over it (its save meets that version as a conflict).
  bool writing(const RelPath& rel) const;
  // A handle that was not open for writing was closed.
  void released(const RelPath& rel) const;
  // A write through a handle found another copy in place of the one it
  // opened: a newer version was fetched meanwhile, and the writer never saw
  // it. Its save must not replace that version unseen, so the content
  // decides (a conflicted copy where they differ).
  void written_over_newer(const RelPath& rel) const;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace korvel_core::engine::fs
