#pragma once
// One download into the cache as the rest of the engine sees it: its
// progress, published by the download task as a watched value, and the
// `Reader` through which reads of the mount wait for the bytes they need.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "korvel_core/async/watched.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine {
class Engine;
}

namespace korvel_core::engine::download {

using model::Observation;

namespace status {
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
// The file is in place in the cache, as recorded in the ledger.
struct Done {
  Observation seen;
  friend bool operator==(const Done&, const Done&) = default;
};
// The whole file is in the part file, which was not put in place: its path
// was removed or replaced while it came in. Only the readers holding the
// download (see `hold`) still read it; the part file has no name left.
struct Kept {
  Observation seen;
  friend bool operator==(const Kept&, const Kept&) = default;
};
// The download ended without its file in place; `not_found`: because the
// server said it has no such file.
struct Failed {
  bool not_found = false;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace status

struct DownloadStatus {
  using Variant = std::variant<status::Running, status::Done, status::Kept, status::Failed>;
  Variant v;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  DownloadStatus(T&& x) : v(std::forward<T>(x)) {}

  friend bool operator==(const DownloadStatus&, const DownloadStatus&) = default;
};

// Bytes of the part file that are final, counted from offset 0, and the status.
struct Progress {
  std::uint64_t bytes = 0;
  DownloadStatus status = status::Running{};
  friend bool operator==(const Progress&, const Progress&) = default;
};

// The cache copy of a path as a download found it when it was decided: none,
// or a file's identity, length and time. A copy changed since was written,
// moved over or removed here, and is newer than what the download fetches.
struct CopyStamp {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  static CopyStamp of(const std::filesystem::path& copy);
  friend bool operator==(const CopyStamp&, const CopyStamp&) = default;
};

using ProgressSender = async::watched::Sender<Progress>;
using ProgressReceiver = async::watched::Receiver<Progress>;

// A running download, shared by the readers waiting on it.
class Reader {
 public:
  // Takes ownership of `file`, the part file opened read-only; `part`: the
  // part file's name, which pruning the cache leaves alone while the
  // download is wanted; `seen`: the server's version it fetches.
  Reader(ProgressReceiver progress, int file, std::filesystem::path part = {}, Observation seen = {})
      : progress_(std::move(progress)), file_(file), part_(std::move(part)), seen_(seen) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const ProgressReceiver& progress() const { return progress_; }
  int file() const { return file_; }
  const std::filesystem::path& part() const { return part_; }
  const Observation& seen() const { return seen_; }

  // At most `len` bytes of the file from `offset`, once they are final or
  // the download has ended: fewer at the end of the finished file, none at
  // or past it. A failed download fails every read ("download failed": EIO,
  // or ENOENT when the server has no such file), one that ended without a
  // status too ("download aborted").
  boost::asio::awaitable<Expected<std::vector<std::uint8_t>, IoError>> read(std::uint64_t offset,
                                                                           std::uint32_t len) const;
  // Whether `file()` may be read from `offset` for `len` bytes right now
  // (the bytes are final, or the download is done), without waiting; the
  // error `read` would give for a failed download.
  Expected<bool, IoError> ready(std::uint64_t offset, std::uint32_t len) const;
  // Waits until `ready` holds; fails as `read` does.
  boost::asio::awaitable<Expected<void, IoError>> wait(std::uint64_t offset, std::uint32_t len) const;
  // Waits for the end of the download: the observation recorded for the
  // finished file, or the error a read would give.
  boost::asio::awaitable<Expected<Observation, IoError>> done() const;
  // Raised when the download is no longer wanted; the download task stops
  // before its next chunk.
  std::atomic<bool> cancel{false};
  // Raised once its file has taken the cache copy's place. What is left (the
  // block signature) needs no joiner: a request for the path from then on
  // looks at the copy in place and at the server, as if none ran.
  std::atomic<bool> in_place{false};

  // The path no longer wants this download (it was removed or replaced):
  // its file is never put in place. It goes on while anyone holds it, to
  // end as `Kept`, and is cancelled once no one does.
  void detach();
  bool detached() const { return detached_.load(); }

 private:
  friend std::shared_ptr<Reader> hold(Engine& engine, const path::RelPath& rel);
  void held();
  void let_go();

  ProgressReceiver progress_;
  int file_;
  std::filesystem::path part_;
  Observation seen_;
  std::atomic<unsigned> holders_{0};
  std::atomic<bool> detached_{false};
};

// The running download of `rel`, held for a reader that must go on reading
// that version whatever becomes of the path (an open file): while the
// pointer or a copy of it lives, the download is not cancelled for having
// been detached. Null when no download of the path runs.
std::shared_ptr<Reader> hold(Engine& engine, const path::RelPath& rel);

// A new part file name for the cache copy `cache`: "{cache}.{n}.part" with
// the next value of a process-wide counter, or, when that name would be too
// long for a folder entry, "{hash}.{n}.part" in the same folder, the hash
// being sixteen hex digits of the copy's name.
std::filesystem::path part_file(const std::filesystem::path& cache);

// Starts the download of `rel` unless the cache copy may be used as it is.
// `known`: the server's version when the caller knows it (no stat is made);
// `base`: a local file to use as the delta base instead of the cache copy.
// Gives the download's reader (the running one, when there is one), or null
// when no download is needed: the path's newest content is local, the cache
// copy is current, or the server cannot be reached and a cache copy exists.
// A path that pending work removes is not found, without asking the server.
// Callers hold the path's hydrate gate around it.
boost::asio::awaitable<Expected<std::shared_ptr<Reader>, IoError>> fetch_start(
    std::shared_ptr<Engine> engine, path::RelPath rel, std::optional<Observation> known,
    std::optional<std::filesystem::path> base);

}  // namespace korvel_core::engine::download
