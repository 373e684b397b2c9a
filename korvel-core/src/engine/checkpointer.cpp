// Checkpoints of the ledger's write-ahead log on a thread of their own.

#include "korvel_core/engine/checkpointer.hpp"

#include <sqlite3.h>

#include "korvel_core/log.hpp"

namespace korvel_core::engine::sqlite {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::ledger";

}  // namespace

Result<std::unique_ptr<Checkpointer>> Checkpointer::start(Connection& writer, const std::filesystem::path& file,
                                                          int pages) {
  auto conn = Connection::open(file);
  if (!conn) return unexpected(conn.error());
  // The same durability as the writer's commits: the log is synced before
  // its pages go into the database file, and the file after.
  if (auto r = conn->batch("PRAGMA synchronous=NORMAL"); !r) return unexpected(r.error());
  auto shared = std::make_shared<Shared>();
  std::unique_ptr<Checkpointer> out(new Checkpointer(shared));
  writer.on_commit([shared, pages](int logged) {
    if (logged >= pages * checkpoint_inline_factor) return true;
    if (logged < pages) return false;
    {
      std::lock_guard g(shared->mutex);
      if (shared->due) return false;
      shared->due = true;
    }
    shared->wake.notify_one();
    return false;
  });
  out->thread_ = std::thread(&Checkpointer::run, shared, std::move(*conn));
  return out;
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard g(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_one();
  if (thread_.joinable()) thread_.join();
}

int Checkpointer::completed() const {
  std::lock_guard g(shared_->mutex);
  return shared_->completed;
}

void Checkpointer::run(std::shared_ptr<Shared> shared, Connection conn) {
  for (;;) {
    {
      std::unique_lock g(shared->mutex);
      shared->wake.wait(g, [&] { return shared->due || shared->stop; });
      if (shared->stop) return;
    }
    // Passive: whatever the readers and the writer leave free now; the
    // writer starts the log afresh once all of it is in the database file.
    auto done = conn.batch("PRAGMA wal_checkpoint(PASSIVE)");
    std::lock_guard g(shared->mutex);
    shared->due = false;
    if (done) {
      ++shared->completed;
    } else if ((done.error().code & 0xff) != SQLITE_BUSY) {
      KLOG_WARN("ledger checkpoint: {}", done.error().message);
    }
  }
}

}  // namespace korvel_core::engine::sqlite
