// The write-behind queue's packed statements: each one is the view of its
// SQL text, its parameter count, and per parameter a type byte and its
// bytes (a number as 8 bytes, a text or blob as its length and contents).

#include "engine/ledger/queued_writes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace korvel_core::engine::queued_writes {
namespace {

// Blocks start small, so that the few writes of everyday work take little,
// and grow to the size from which malloc maps a block on its own, so that a
// large queue goes back to the system whole once committed.
constexpr std::size_t first_block = 4 * 1024;
constexpr std::size_t largest_block = 1024 * 1024;

enum Kind : std::uint8_t { null_kind, int_kind, text_kind, blob_kind };

template <typename T>
void put(char*& at, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(at, &v, sizeof v);
  at += sizeof v;
}

template <typename T>
T get(const char*& at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  at += sizeof v;
  return v;
}

// A length and its bytes (an empty blob may have no storage at all).
void put_bytes(char*& at, const void* bytes, std::size_t size) {
  put(at, static_cast<std::uint64_t>(size));
  if (size) std::memcpy(at, bytes, size);
  at += size;
}

std::size_t packed_size(const sqlite::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return 1 + sizeof(std::uint64_t) + s->size();
  if (const auto* b = std::get_if<sqlite::Blob>(&v)) return 1 + sizeof(std::uint64_t) + b->size();
  if (std::holds_alternative<std::int64_t>(v)) return 1 + sizeof(std::int64_t);
  return 1;
}

}  // namespace

char* QueuedWrites::room(std::size_t n) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < n) {
    const std::size_t grown = blocks_.empty() ? first_block : std::min(blocks_.back().capacity * 2, largest_block);
    const std::size_t capacity = std::max(grown, n);
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
  }
  Block& b = blocks_.back();
  char* at = b.bytes.get() + b.used;
  b.used += n;
  return at;
}

void QueuedWrites::push(std::string_view sql, std::span<const sqlite::Value> params) {
  std::size_t n = sizeof(const char*) + 2 * sizeof(std::uint64_t);
  for (const auto& v : params) n += packed_size(v);
  char* at = room(n);
  put(at, sql.data());
  put(at, static_cast<std::uint64_t>(sql.size()));
  put(at, static_cast<std::uint64_t>(params.size()));
  for (const auto& v : params) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      put(at, text_kind);
      put_bytes(at, s->data(), s->size());
    } else if (const auto* b = std::get_if<sqlite::Blob>(&v)) {
      put(at, blob_kind);
      put_bytes(at, b->data(), b->size());
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      put(at, int_kind);
      put(at, *i);
    } else {
      put(at, null_kind);
    }
  }
  ++count_;
}

void QueuedWrites::for_each(const std::function<void(std::string_view, std::span<const sqlite::Value>)>& run) const {
  // One set of values, refilled for each statement: its strings keep their
  // room from one statement to the next.
  std::vector<sqlite::Value> params;
  for (const auto& block : blocks_) {
    const char* at = block.bytes.get();
    const char* const end = at + block.used;
    while (at < end) {
      const auto* text = get<const char*>(at);
      const auto length = get<std::uint64_t>(at);
      const auto count = get<std::uint64_t>(at);
      params.resize(count);
      for (auto& v : params) {
        switch (get<std::uint8_t>(at)) {
          case int_kind:
            v = get<std::int64_t>(at);
            break;
          case text_kind: {
            const auto size = get<std::uint64_t>(at);
            if (auto* s = std::get_if<std::string>(&v)) s->assign(at, size);
            else v = std::string(at, size);
            at += size;
            break;
          }
          case blob_kind: {
            const auto size = get<std::uint64_t>(at);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
            if (auto* b = std::get_if<sqlite::Blob>(&v)) b->assign(bytes, bytes + size);
            else v = sqlite::Blob(bytes, bytes + size);
            at += size;
            break;
          }
          default:
            v = nullptr;
        }
      }
      run(std::string_view(text, length), params);
    }
  }
}

}  // namespace korvel_core::engine::queued_writes
