#pragma once
// System: the adapter's maintenance at disconnect: `vacuum` forgets
// everything local at sign-out, `flush` hands the last local work to the
// engine before an ordinary disconnect.

#include <chrono>
#include <memory>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_linux::adapter {
class Adapter;
}

namespace korvel_linux::adapter::system {

class System {
 public:
  explicit System(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

  // Empties the sync state, the listing cache, the cache folder and the
  // attribute and deletion files; stops at the first failing removal.
  korvel_core::Expected<void, korvel_core::IoError> vacuum() const;
  // Journals the queued folder deletions, then pushes the journal and waits
  // at most `limit` for it to empty. Never fails: problems are logged.
  korvel_core::async::runtime::Task<void> flush(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<Adapter> adapter_;
};

}  // namespace korvel_linux::adapter::system
