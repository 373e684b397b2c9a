/*
 * Implements the local store over plain folders for tests. relocate moves a cache file inside
 * cache_root, creating the target's parent folders first, and reports failures as an IoError.
 * settled records the path in the shared call record under its mutex and ignores the time.
 */
#include "support/temp_store.hpp"

#include <cerrno>
#include <system_error>

namespace korvel_test {

using korvel_core::IoError;

TempStore::TempStore(std::filesystem::path cache_root, std::filesystem::path ledger)
    : cache_root_(std::move(cache_root)), ledger_(std::move(ledger)) {
  std::filesystem::create_directories(cache_root_);
}

korvel_core::Expected<void, IoError> TempStore::relocate(const korvel_core::path::RelPath& from,
                                                         const korvel_core::path::RelPath& to) const {
  std::error_code ec;
  auto target = cache_root_ / to.str();
  std::filesystem::create_directories(target.parent_path(), ec);
  // The rename runs only when the parent folders could be made, and either failure gives an
  // IoError built from the same error code.
  if (!ec) std::filesystem::rename(cache_root_ / from.str(), target, ec);
  if (ec) return korvel_core::unexpected(IoError::os(ec.value()));
  return {};
}

void TempStore::settled(const korvel_core::path::RelPath& rel, std::optional<std::filesystem::file_time_type>) const {
  std::lock_guard g(calls_->mutex);
  calls_->settled.push_back(rel);
}

}  // namespace korvel_test
