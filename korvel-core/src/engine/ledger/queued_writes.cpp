// The write-behind queue's packed statements: each one is the view of its
// SQL text, its parameter count, and per parameter a type byte and its
// bytes (a number as a variable-length integer, a text or blob as its length
// and contents). Lengths, counts and numbers take as many bytes as their
// size needs, seven bits a byte: an observation's path length, size and
// time fit in one, two and five bytes where they took eight each.

#include "engine/ledger/queued_writes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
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

// A number in seven-bit groups, lowest first; the top bit of a byte says
// another one follows.
void put_varint(char*& at, std::uint64_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<char>(v);
}

std::uint64_t get_varint(const char*& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(*at++);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Signed numbers alternate (0, -1, 1, -2, ...) so that small negative ones
// stay short too.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// A length and its bytes (an empty blob may have no storage at all).
void put_bytes(char*& at, const void* bytes, std::size_t size) {
  put_varint(at, size);
  if (size) std::memcpy(at, bytes, size);
  at += size;
}

std::size_t packed_size(const sqlite::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return 1 + varint_size(s->size()) + s->size();
  if (const auto* b = std::get_if<sqlite::Blob>(&v)) return 1 + varint_size(b->size()) + b->size();
  if (const auto* i = std::get_if<std::int64_t>(&v)) return 1 + varint_size(zigzag(*i));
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
  std::size_t n = sizeof(const char*) + varint_size(sql.size()) + varint_size(params.size());
  for (const auto& v : params) n += packed_size(v);
  char* at = room(n);
  put(at, sql.data());
  put_varint(at, sql.size());
  put_varint(at, params.size());
  for (const auto& v : params) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      put(at, text_kind);
      put_bytes(at, s->data(), s->size());
    } else if (const auto* b = std::get_if<sqlite::Blob>(&v)) {
      put(at, blob_kind);
      put_bytes(at, b->data(), b->size());
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      put(at, int_kind);
      put_varint(at, zigzag(*i));
    } else {
      put(at, null_kind);
    }
  }
  ++count_;
}

void QueuedWrites::append(QueuedWrites&& later) {
  blocks_.insert(blocks_.end(), std::make_move_iterator(later.blocks_.begin()),
                 std::make_move_iterator(later.blocks_.end()));
  count_ += later.count_;
  later.blocks_.clear();
  later.count_ = 0;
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
      const auto length = get_varint(at);
      const auto count = get_varint(at);
      params.resize(count);
      for (auto& v : params) {
        switch (get<std::uint8_t>(at)) {
          case int_kind:
            v = unzigzag(get_varint(at));
            break;
          case text_kind: {
            const auto size = get_varint(at);
            if (auto* s = std::get_if<std::string>(&v)) s->assign(at, size);
            else v = std::string(at, size);
            at += size;
            break;
          }
          case blob_kind: {
            const auto size = get_varint(at);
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
