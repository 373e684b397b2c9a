#pragma once
// The statements the ledger's write-behind queue holds until they are
// committed, packed back to back into a few large blocks. One folder listing
// queues an observation per entry, a hundred thousand at once for a large
// folder; kept as a record with its own SQL text and parameter vector each,
// they took over 300 bytes an entry in small blocks that, once committed,
// left holes the process could not hand back among the long-lived entries
// allocated beside them. Packed, an observation takes about 40 bytes in
// blocks that go back whole.
//
// The SQL text is not copied: a queue keeps views of texts that outlive it
// (the write-behind's own set of the statements it has seen).

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/ledger/sqlite.hpp"

namespace korvel_core::engine::queued_writes {

class QueuedWrites {
 public:
  // Queues a statement whose text outlives the queue, with its parameters.
  void push(std::string_view sql, std::span<const sqlite::Value> params);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Moves the statements of `later` behind this queue's own, in their order.
  void append(QueuedWrites&& later);
  // Calls `run` with each statement and its parameters, in queued order.
  void for_each(const std::function<void(std::string_view, std::span<const sqlite::Value>)>& run) const;

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    std::size_t capacity = 0;
  };
  // Room for `n` more bytes at the end of the last block.
  char* room(std::size_t n);

  std::vector<Block> blocks_;
  std::size_t count_ = 0;
};

}  // namespace korvel_core::engine::queued_writes
