#pragma once
// CacheTree: the engine's local store on the mount side. It names the cache
// folder (`cache` in the data folder, one copy per remote file at the
// folder joined with the file's path) and the ledger file (`korvel.db`), and
// it owns the listing cache, which it keeps honest when the engine moves a
// copy aside or finishes an upload.
//
// Copies share one listing cache: the engine owns one copy for its whole
// life, and the adapter keeps another to reach the same listings.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/port.hpp"
#include "korvel_linux/adapter/listings.hpp"

namespace korvel_linux::adapter {

using korvel_core::Expected;
using korvel_core::IoError;

inline constexpr const char* cache_folder_name = "cache";
inline constexpr const char* ledger_file_name = "korvel.db";

class CacheTree final : public korvel_core::port::LocalStore {
 public:
  // Creates the cache folder in `data_dir` (with missing parents) readable
  // by the owner only, and tightens an existing one to that, since the
  // copies inside hold the user's private files; the error of the failing
  // step otherwise.
  static Expected<CacheTree, IoError> create(
      const std::filesystem::path& data_dir,
      std::shared_ptr<const Clock> clock = korvel_core::async::clock::steady());

  const std::filesystem::path& cache_root() const override { return root_; }
  const std::filesystem::path& ledger_path() const override { return ledger_; }
  // Moves the cache copy of `from` to that of `to`, creating the target's
  // missing parent folders; the root has no copy and is refused (EINVAL).
  Expected<void, IoError> relocate(const RelPath& from, const RelPath& to) const override;
  // Expires the listing of `rel`'s parent folder, so the next listing shows
  // the new size and time; `modified` is not needed for that.
  void settled(const RelPath& rel, std::optional<std::filesystem::file_time_type> modified) const override;
  // Expires the listing of `rel`'s parent folder and keeps the name's
  // tombstone until a listing fetched from now on is stored.
  void removed(const RelPath& rel) const override;

  // The cache copy of `rel`: the cache folder joined with each component.
  // Every component is checked once more, so no path can name anything
  // outside the cache folder (EINVAL); the root gives the folder itself.
  Expected<std::filesystem::path, IoError> copy_of(const RelPath& rel) const;

  void invalidate(const RelPath& dir) const { metadata_->invalidate(dir); }
  void drop(const RelPath& dir, std::string_view name, bool is_dir) const { metadata_->drop(dir, name, is_dir); }
  void created(const RelPath& path) const { metadata_->created(path); }

  // The shared listing cache.
  Listings& listings() const { return *metadata_; }

 private:
  CacheTree(std::filesystem::path root, std::filesystem::path ledger, std::shared_ptr<Listings> metadata)
      : root_(std::move(root)), ledger_(std::move(ledger)), metadata_(std::move(metadata)) {}

  std::filesystem::path root_;
  std::filesystem::path ledger_;
  std::shared_ptr<Listings> metadata_;
};

}  // namespace korvel_linux::adapter
