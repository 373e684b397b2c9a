// The request loop's buffers: a write's bytes handed to the pool in the
// buffer they were read into, the loop going on in another, buffers given
// back and reused, and copies where the bytes are not the loop's.

#include "korvel_linux/wire/request_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvel_linux::wire::HeldBytes;
using korvel_linux::wire::hold;
using korvel_linux::wire::request_buffer_size;
using korvel_linux::wire::RequestBuffers;

std::string text(const HeldBytes& held) {
  return {reinterpret_cast<const char*>(held.bytes().data()), held.bytes().size()};
}

// A request as the loop reads it: `bytes` at `offset` of the buffer.
char* receive(RequestBuffers& buffers, std::size_t offset, const std::string& bytes) {
  auto* mem = reinterpret_cast<char*>(buffers.next());
  std::memcpy(mem + offset, bytes.data(), bytes.size());
  return mem + offset;
}

// Bytes the handler holds are the ones the kernel wrote into the buffer, not
// a copy; the next request goes into another buffer and leaves them as they
// were.
TEST(RequestBuffers, HeldBytesStayInTheirBufferAndTheLoopMovesOn) {
  RequestBuffers buffers;
  const std::string first(100'000, 'a');
  char* data = receive(buffers, 80, first);
  std::optional<HeldBytes> held;
  const auto kept = buffers.serve([&] { held = hold(data, first.size()); });
  EXPECT_EQ(kept, first.size());
  EXPECT_EQ(reinterpret_cast<const char*>(held->bytes().data()), data);

  const std::string second(request_buffer_size - 80, 'b');
  char* next = receive(buffers, 80, second);
  EXPECT_NE(next, data);
  EXPECT_EQ(text(*held), first);
  // A request whose handler keeps nothing leaves the loop its buffer.
  EXPECT_EQ(buffers.serve([] {}), 0u);
  EXPECT_EQ(reinterpret_cast<char*>(buffers.next()) + 80, next);
}

// A buffer comes back once the bytes in it are done with, and the loop reads
// into it again; no more than the spares asked for are kept.
TEST(RequestBuffers, BuffersComeBackAndAreReusedUpToTheSpares) {
  RequestBuffers buffers(2);
  std::vector<HeldBytes> held;
  std::vector<const std::uint8_t*> used;
  for (int i = 0; i < 4; ++i) {
    char* data = receive(buffers, 0, std::string(10, static_cast<char>('a' + i)));
    used.push_back(reinterpret_cast<const std::uint8_t*>(data));
    buffers.serve([&] { held.push_back(hold(data, 10)); });
  }
  EXPECT_EQ(buffers.spares(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text(held[i]), std::string(10, static_cast<char>('a' + i)));
  held.clear();
  EXPECT_EQ(buffers.spares(), 2u);
  // Reading the next request takes a spare, one of those used before.
  auto* reused = buffers.next();
  EXPECT_NE(std::find(used.begin(), used.end(), reused), used.end());
  EXPECT_EQ(buffers.spares(), 1u);
}

// Bytes that are not in the buffer being served, or a handler run outside
// the loop, are copied: the caller's memory may go at once.
TEST(RequestBuffers, BytesNotInTheServedBufferAreCopied) {
  RequestBuffers buffers;
  struct Case {
    const char* name;
    bool serving;
  };
  for (const Case c : {Case{"outside the loop", false}, Case{"another buffer while serving", true}}) {
    auto other = std::make_unique<char[]>(64);
    std::memset(other.get(), 'x', 64);
    std::optional<HeldBytes> held;
    receive(buffers, 0, "loop");
    if (c.serving)
      EXPECT_EQ(buffers.serve([&] { held = hold(other.get(), 64); }), 0u) << c.name;
    else
      held = hold(other.get(), 64);
    EXPECT_NE(reinterpret_cast<const char*>(held->bytes().data()), other.get()) << c.name;
    other.reset();
    EXPECT_EQ(text(*held), std::string(64, 'x')) << c.name;
  }
  // Nothing was taken from the loop.
  EXPECT_EQ(buffers.serve([] {}), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffers.next()), 4), "loop");
}

// The pool's threads give buffers back while the loop takes and holds
// others, and bytes may outlive the loop that read them.
TEST(RequestBuffers, GivenBackFromOtherThreadsAndOutliveTheLoop) {
  std::vector<std::thread> pool;
  std::vector<std::string> seen(64);
  std::optional<HeldBytes> last;
  {
    RequestBuffers buffers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const std::string bytes(4096 + i, static_cast<char>('a' + i % 26));
      char* data = receive(buffers, i, bytes);
      std::optional<HeldBytes> held;
      buffers.serve([&] { held = hold(data, bytes.size()); });
      pool.emplace_back([&seen, i, held = std::move(*held)]() mutable {
        seen[i] = text(held);
        held = HeldBytes();
      });
    }
    char* data = receive(buffers, 0, "end");
    buffers.serve([&] { last = hold(data, 3); });
    for (auto& t : pool) t.join();
    EXPECT_LE(buffers.spares(), 4u);
  }
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], std::string(4096 + i, static_cast<char>('a' + i % 26))) << i;
  EXPECT_EQ(text(*last), "end");
}

}  // namespace
