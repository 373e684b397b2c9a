// The ledger's connection with its queue of writes left behind.

#include "engine/ledger/write_behind.hpp"

#include <pthread.h>

#include <optional>
#include <utility>

#include <sqlite3.h>

#include "korvel_core/log.hpp"

namespace korvel_core::engine::write_behind {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::ledger";

// SQLite's own checkpoint size.
constexpr int checkpoint_pages = 1000;

}  // namespace

WriteBehind::WriteBehind(sqlite::Connection conn) : conn_(std::move(conn)), writer_([this] { write_loop(); }) {
  std::lock_guard g(conn_mutex_);
  // Called by a committer, which holds the connection's mutex: the queue's
  // mutex is taken after it, as everywhere.
  conn_.checkpoint_elsewhere(checkpoint_pages, [this] {
    {
      std::lock_guard q(queue_mutex_);
      checkpoint_due_ = true;
    }
    kicked_.notify_one();
  });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard g(queue_mutex_);
    stop_ = true;
  }
  kicked_.notify_one();
  writer_.join();
  flush();
}

void WriteBehind::write_loop() {
  pthread_setname_np(pthread_self(), "korvel-ledger");
  for (;;) {
    bool write, copy;
    {
      std::unique_lock g(queue_mutex_);
      kicked_.wait(g, [&] { return kick_ || checkpoint_due_ || stop_; });
      if (stop_) return;
      write = std::exchange(kick_, false);
      copy = std::exchange(checkpoint_due_, false);
    }
    // The writes first: the checkpoint then takes them too.
    if (write) flush();
    if (copy) checkpoint();
  }
}

void WriteBehind::checkpoint() {
  if (!checkpointer_tried_) {
    checkpointer_tried_ = true;
    std::unique_lock g(conn_mutex_);
    auto sibling = conn_.open_sibling();
    g.unlock();
    if (sibling)
      checkpointer_.emplace(std::move(*sibling));
    else
      KLOG_WARN("ledger: no connection of its own for checkpoints: {}", sibling.error().message);
  }
  if (checkpointer_) {
    // Beside the shared connection: its commits go on meanwhile.
    if (auto r = checkpointer_->checkpoint(); !r) KLOG_WARN("ledger: checkpoint: {}", r.error().message);
    return;
  }
  std::lock_guard g(conn_mutex_);
  if (auto r = conn_.checkpoint(); !r) KLOG_WARN("ledger: checkpoint: {}", r.error().message);
}

void WriteBehind::kick() {
  {
    std::lock_guard g(queue_mutex_);
    if (kick_ || queue_.empty()) return;
    kick_ = true;
  }
  kicked_.notify_one();
}

void WriteBehind::defer(std::string_view sql, std::vector<sqlite::Value> params) {
  std::lock_guard g(queue_mutex_);
  auto text = statements_.find(sql);
  if (text == statements_.end()) text = statements_.emplace(sql).first;
  queue_.push(*text, params);
  queued_.fetch_add(1, std::memory_order_release);
}

void WriteBehind::flush() noexcept {
  std::lock_guard g(conn_mutex_);
  run_queued();
}

WriteBehind::Use WriteBehind::use() {
  Use use(*this);
  run_queued();
  return use;
}

void WriteBehind::run_queued() {
  queued_writes::QueuedWrites batch;
  std::uint64_t upto;
  {
    std::lock_guard g(queue_mutex_);
    std::swap(batch, queue_);
    upto = queued_.load(std::memory_order_relaxed);
  }
  if (batch.empty()) return;
  // Once more after room was made on a full disk: the statements that
  // failed would otherwise be lost, and rows the journal had done with
  // would stay in it.
  for (bool again = true; again;) {
    again = false;
    bool full = false;
    auto failed = [&](const sqlite::Error& e) {
      full = full || (e.code & 0xff) == SQLITE_FULL;
      return e.message;
    };
    std::optional<sqlite::Transaction> tx;
    if (batch.size() > 1) {
      if (auto begun = sqlite::Transaction::begin(conn_))
        tx.emplace(std::move(*begun));
      else
        KLOG_ERROR("ledger: {}", failed(begun.error()));
    }
    batch.for_each([&](std::string_view sql, std::span<const sqlite::Value> params) {
      if (auto r = conn_.execute(sql, params); !r) KLOG_ERROR("ledger: {}", failed(r.error()));
    });
    if (full && make_room_ && make_room_()) {
      if (tx) tx->rollback();
      again = true;
      continue;
    }
    if (tx)
      if (auto r = tx->commit(); !r) KLOG_ERROR("ledger: {}", failed(r.error()));
  }
  written_.store(upto, std::memory_order_release);
}

}  // namespace korvel_core::engine::write_behind
