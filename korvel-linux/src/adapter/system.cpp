// The adapter's maintenance at disconnect: forgetting everything local at
// sign-out, and handing the last local work to the engine otherwise.

#include "korvel_linux/adapter/system.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/engine/system.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"

namespace korvel_linux::adapter::system {
namespace {

constexpr std::string_view log_target = "korvel_linux::adapter::system";

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;

// Removes a state file; one that is already gone counts as removed.
korvel_core::Expected<void, korvel_core::IoError> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return korvel_core::unexpected(korvel_core::IoError::os(ec.value()));
  }
  return {};
}

async::runtime::Task<void> flush_adapter(std::shared_ptr<Adapter> adapter, std::chrono::steady_clock::duration limit) {
  std::shared_ptr<engine::Engine> eng = adapter->engine();
  {
    auto guard = co_await adapter->deletes()->lock->async_lock(boost::asio::use_awaitable);
    const engine::fs::Fs fs(eng);
    auto flushed = adapter->deletes()->queue.flush([&](const RelPath& dir) { fs.delete_(dir, true); });
    if (!flushed) KLOG_ERROR("flush directory deletes: {}", flushed.error());
  }
  // Held only for the journaling, so neither the flush task nor a creation
  // waits while the scheduler drains the journal.
  co_await eng->scheduler().flush(limit);
  // A change the server keeps refusing holds the wait for its whole limit;
  // what is left then is named, so that a stop never leaves it unsaid.
  if (const auto left = eng->unsent(); left > 0)
    KLOG_WARN("{} local changes are not on the server yet: {}", left, eng->stall_report());
}

}  // namespace

korvel_core::Expected<void, korvel_core::IoError> System::vacuum() const {
  const auto& eng = adapter_->engine();
  // First close the ways in which earlier work could come back: a folder
  // deletion still queued would be journaled into the emptied journal by
  // the flush task, and the attribute store would write its file again at
  // its next change. Both refuse every change from now on. The queue's
  // holders never wait while they hold it, so a blocking lock is short.
  {
    auto guard = adapter_->deletes()->lock->lock();
    adapter_->deletes()->queue.retire();
  }
  adapter_->xattr().retire();

  engine::system::System(eng).reset();
  adapter_->tree().listings().clear();
  auto evicted = engine::cache::Cache(eng).evict(adapter_->tree().cache_root());
  if (!evicted) return evicted;
  auto xattr_gone = remove_file(adapter_->data_dir() / korvel_linux::xattr::file_name);
  if (!xattr_gone) return xattr_gone;
  return remove_file(adapter_->data_dir() / deletes::file_name);
}

async::runtime::Task<void> System::flush(std::chrono::steady_clock::duration limit) const {
  // The task may run after this facade is gone: it keeps its own adapter.
  return flush_adapter(adapter_, limit);
}

}  // namespace korvel_linux::adapter::system
