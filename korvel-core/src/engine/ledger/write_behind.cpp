// The ledger's connection with its queue of writes left behind.

#include "engine/ledger/write_behind.hpp"

#include <pthread.h>

#include <optional>
#include <utility>

#include "korvel_core/log.hpp"

namespace korvel_core::engine::write_behind {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::ledger";

}  // namespace

WriteBehind::WriteBehind(sqlite::Connection conn) : conn_(std::move(conn)), writer_([this] { write_loop(); }) {}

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
    {
      std::unique_lock g(queue_mutex_);
      kicked_.wait(g, [&] { return kick_ || stop_; });
      if (stop_) return;
      kick_ = false;
    }
    flush();
  }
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
  std::optional<sqlite::Transaction> tx;
  if (batch.size() > 1) {
    if (auto begun = sqlite::Transaction::begin(conn_))
      tx.emplace(std::move(*begun));
    else
      KLOG_ERROR("ledger: {}", begun.error().message);
  }
  batch.for_each([&](std::string_view sql, std::span<const sqlite::Value> params) {
    if (auto r = conn_.execute(sql, params); !r) KLOG_ERROR("ledger: {}", r.error().message);
  });
  if (tx)
    if (auto r = tx->commit(); !r) KLOG_ERROR("ledger: {}", r.error().message);
  written_.store(upto, std::memory_order_release);
}

}  // namespace korvel_core::engine::write_behind
