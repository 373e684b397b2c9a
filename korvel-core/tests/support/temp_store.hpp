#pragma once
// A local store over a temporary folder for the engine's tests: the cache
// copies under "cache", the ledger "korvel.db" beside it. Records the
// settling notices it gets, in a record the test keeps after the store has
// moved into the engine.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvel_core/port.hpp"

namespace korvel_test {

struct StoreCalls {
  std::mutex mutex;
  std::vector<korvel_core::path::RelPath> settled;
};

class TempStore final : public korvel_core::port::LocalStore {
 public:
  // The cache folder is made when missing.
  TempStore(std::filesystem::path cache_root, std::filesystem::path ledger);
  explicit TempStore(const std::filesystem::path& dir) : TempStore(dir / "cache", dir / "korvel.db") {}

  const std::filesystem::path& cache_root() const override { return cache_root_; }
  const std::filesystem::path& ledger_path() const override { return ledger_; }
  korvel_core::Expected<void, korvel_core::IoError> relocate(const korvel_core::path::RelPath& from,
                                                             const korvel_core::path::RelPath& to) const override;
  void settled(const korvel_core::path::RelPath& rel,
               std::optional<std::filesystem::file_time_type> modified) const override;

  const std::shared_ptr<StoreCalls>& calls() const { return calls_; }

 private:
  std::filesystem::path cache_root_;
  std::filesystem::path ledger_;
  std::shared_ptr<StoreCalls> calls_ = std::make_shared<StoreCalls>();
};

}  // namespace korvel_test
