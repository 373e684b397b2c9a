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

// Runs `batch`, in one transaction when it holds several. Returns the
// error when the disk was full, and nothing of the batch is then stored;
// other failures are logged and the rest still runs.
std::optional<sqlite::Error> store(sqlite::Connection& conn, const queued_writes::QueuedWrites& batch) {
  std::optional<sqlite::Error> full;
  auto failed = [&](sqlite::Error e) {
    if ((e.code & 0xff) == SQLITE_FULL)
      full = std::move(e);
    else
      KLOG_ERROR("ledger: {}", e.message);
  };
  std::optional<sqlite::Transaction> tx;
  if (batch.size() > 1) {
    if (auto begun = sqlite::Transaction::begin(conn))
      tx.emplace(std::move(*begun));
    else
      failed(std::move(begun).error());
  }
  batch.for_each([&](std::string_view sql, std::span<const sqlite::Value> params) {
    // Once the disk refused one, SQLite may have rolled the transaction
    // back, and the rest would each commit on their own.
    if (full) return;
    if (auto r = conn.execute(sql, params); !r) failed(std::move(r).error());
  });
  if (tx && !full)
    if (auto r = tx->commit(); !r) failed(std::move(r).error());
  return full;
}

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
  {
    std::lock_guard g(conn_mutex_);
    run_queued(true);
  }
  // What a crash would lose too: the next start finds the plans still in the
  // journal and the files as they are.
  if (behind()) KLOG_WARN("ledger: the disk is full: writes left behind are not stored");
}

void WriteBehind::write_loop() {
  pthread_setname_np(pthread_self(), "korvel-ledger");
  for (;;) {
    bool write, copy;
    {
      std::unique_lock g(queue_mutex_);
      const auto woken = [&] { return kick_ || checkpoint_due_ || stop_; };
      // Writes put back on a full disk are tried again while nothing kicks:
      // the room may come from outside the program.
      bool retry = false;
      if (waiting_for_room_)
        retry = !kicked_.wait_for(g, retry_after, woken);
      else
        kicked_.wait(g, [&] { return woken() || waiting_for_room_; });
      if (stop_) return;
      write = std::exchange(kick_, false) || retry;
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

void WriteBehind::defer(std::string_view sql, std::vector<sqlite::Value> params) { queue(sql, params); }

void WriteBehind::queue(std::string_view sql, std::span<const sqlite::Value> params) {
  std::lock_guard g(queue_mutex_);
  auto text = statements_.find(sql);
  if (text == statements_.end()) text = statements_.emplace(sql).first;
  queue_.push(*text, params);
  queued_.fetch_add(1, std::memory_order_release);
}

bool WriteBehind::Use::waiting() const {
  std::lock_guard g(owner_->queue_mutex_);
  return owner_->waiting_for_room_;
}

void WriteBehind::Use::defer(std::string_view sql, std::span<const sqlite::Value> params) const {
  owner_->queue(sql, params);
}

void WriteBehind::Use::wait_for_room() const {
  {
    std::lock_guard g(owner_->queue_mutex_);
    if (owner_->queue_.empty() || owner_->waiting_for_room_) return;
    owner_->waiting_for_room_ = true;
  }
  owner_->tried_ = std::chrono::steady_clock::now();
  KLOG_WARN("ledger: writes wait until the disk has room");
  owner_->kicked_.notify_one();
}

void WriteBehind::Use::discard() const {
  std::lock_guard g(owner_->queue_mutex_);
  owner_->queue_ = {};
  owner_->waiting_for_room_ = false;
  owner_->written_.store(owner_->queued_.load(std::memory_order_relaxed), std::memory_order_release);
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

void WriteBehind::run_queued(bool force) {
  queued_writes::QueuedWrites batch;
  std::uint64_t upto;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard g(queue_mutex_);
    // A batch that waits for room is large more often than not: tried
    // before every statement, it would hold each up for as long as the
    // full disk takes to refuse it.
    if (waiting_for_room_ && !force && now - tried_ < retry_after) return;
    std::swap(batch, queue_);
    upto = queued_.load(std::memory_order_relaxed);
  }
  if (batch.empty()) return;
  tried_ = now;
  // Once more after room was made on a full disk, and when none can be
  // made, kept for later: dropped, rows the journal had done with would
  // stay in it until the next start.
  std::optional<sqlite::Error> full;
  do full = store(conn_, batch);
  while (full && make_room_ && make_room_());
  bool waited;
  std::size_t waiting = 0;
  {
    std::lock_guard g(queue_mutex_);
    if (full) {
      batch.append(std::move(queue_));
      queue_ = std::move(batch);
      waiting = queue_.size();
    }
    waited = std::exchange(waiting_for_room_, full.has_value());
  }
  if (full) {
    if (waited) return;
    KLOG_WARN("ledger: {} writes wait until the disk has room: {}", waiting, full->message);
    // The writing thread now tries them again by itself.
    kicked_.notify_one();
    return;
  }
  if (waited) KLOG_INFO("ledger: the writes that waited for room on the disk are stored");
  written_.store(upto, std::memory_order_release);
}

}  // namespace korvel_core::engine::write_behind
