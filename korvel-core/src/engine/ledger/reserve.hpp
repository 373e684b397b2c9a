#pragma once
// Room kept on the ledger's disk for the journal's own writes. When the disk
// fills up, the journal would refuse even the changes that make room again
// (removals above all); a file of fixed size beside the database is given
// up at the first write the disk refuses, so that write and the few after
// it still fit, and it is taken back once the disk has room again.

#include <filesystem>
#include <mutex>

namespace korvel_core::engine::ledger {

class Reserve {
 public:
  // How much room is held.
  static constexpr long size = 1024 * 1024;

  // Holds the room in `file` (made or filled up as needed); when the disk
  // has not that much room free, it is taken later.
  explicit Reserve(std::filesystem::path file);

  // Gives the room up for the journal's writes; false when none was held.
  // Both may be called from any thread.
  bool release();
  // Takes the room again after a release, when the disk has it.
  void restore();

 private:
  bool take();

  std::mutex mutex_;
  std::filesystem::path file_;
  bool held_ = false;
};

}  // namespace korvel_core::engine::ledger
