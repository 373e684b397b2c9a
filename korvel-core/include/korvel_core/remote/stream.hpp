#pragma once
// Byte streams: file content travelling to or from the server in chunks, so
// that no transfer holds a whole file in memory.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/remote/file.hpp"

namespace korvel_core::remote::stream {

using Bytes = std::vector<std::uint8_t>;
// A block of bytes, or the failure that ended the stream.
using Chunk = Expected<Bytes, IoError>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next chunk; none after the last one. After an error chunk the stream
  // is finished.
  virtual boost::asio::awaitable<std::optional<Chunk>> next() = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// A whole download: the file's record and its content.
struct Download {
  file::FileInfo info;
  ByteStreamPtr body;
};

}  // namespace korvel_core::remote::stream
