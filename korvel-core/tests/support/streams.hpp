#pragma once
// Byte streams for upload tests: bytes from memory in chunks, optionally slow
// or failing part-way.

#include <chrono>
#include <optional>
#include <string>

#include "korvel_core/remote/stream.hpp"

namespace korvel_test {

struct MemoryStreamOptions {
  std::size_t chunk = 4096;
  std::chrono::milliseconds pause{0};       // before each chunk
  std::optional<std::size_t> fail_after{};  // bytes handed out before an error chunk
};

korvel_core::remote::stream::ByteStreamPtr memory_stream(std::string content,
                                                         MemoryStreamOptions options = {});

// Reads a stream to its end; the error of the first error chunk, if any.
struct Drained {
  std::string bytes;
  std::size_t chunks = 0;
  std::size_t largest = 0;
  std::optional<korvel_core::IoError> error;
};
boost::asio::awaitable<Drained> drain(korvel_core::remote::stream::ByteStream& stream);

}  // namespace korvel_test
