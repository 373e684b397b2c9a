#pragma once
// One download into the cache as the rest of the engine sees it: its
// progress, published by the download task as a watched value, and the
// `Reader` through which reads of the mount wait for the bytes they need.

#include <atomic>
#include <cstdint>
#include <variant>

#include "korvel_core/engine/runtime/watched.hpp"
#include "korvel_core/model.hpp"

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
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace status

struct DownloadStatus {
  using Variant = std::variant<status::Running, status::Done, status::Failed>;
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

using ProgressSender = runtime::watched::Sender<Progress>;
using ProgressReceiver = runtime::watched::Receiver<Progress>;

// A running download, shared by the readers waiting on it.
class Reader {
 public:
  // Takes ownership of `file`, the part file opened read-only.
  Reader(ProgressReceiver progress, int file) : progress_(std::move(progress)), file_(file) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const ProgressReceiver& progress() const { return progress_; }
  int file() const { return file_; }
  // Raised when the download is no longer wanted; the download task stops
  // before its next chunk.
  std::atomic<bool> cancel{false};

 private:
  ProgressReceiver progress_;
  int file_;
};

}  // namespace korvel_core::engine::download
