/*
 * Serves a string to an async reader in chunks of at most options.chunk bytes. It can sleep before
 * each chunk, and it can end with an injected EIO error chunk once fail_after bytes have gone out.
 * drain pulls such a stream until its end or its first error chunk and totals what arrived.
 * MemoryStream keeps a read position and a done flag, so after the end or the error every later
 * next() yields nullopt.
 */
#include "support/streams.hpp"

#include <cerrno>
#include <thread>

namespace korvel_test {
namespace {

using korvel_core::IoError;
using korvel_core::remote::stream::Chunk;

class MemoryStream final : public korvel_core::remote::stream::ByteStream {
 public:
  MemoryStream(std::string content, MemoryStreamOptions options)
      : content_(std::move(content)), options_(options) {}

  boost::asio::awaitable<std::optional<Chunk>> next() override {
    if (done_) co_return std::nullopt;
    if (options_.pause.count() > 0) std::this_thread::sleep_for(options_.pause);
    // Checked before the end-of-content test, so a fail_after equal to the content size still ends
    // with an error chunk rather than a clean end.
    if (options_.fail_after && pos_ >= *options_.fail_after) {
      done_ = true;
      co_return Chunk(korvel_core::unexpected(IoError::with_text(EIO, "injected read failure")));
    }
    if (pos_ >= content_.size()) {
      done_ = true;
      co_return std::nullopt;
    }
    std::size_t n = std::min(options_.chunk, content_.size() - pos_);
    // Caps the chunk so it stops exactly at fail_after: with chunk 4096, 10000 bytes of content
    // and fail_after 5000, the chunks are 4096 and 904 bytes, then the error.
    if (options_.fail_after) n = std::min(n, *options_.fail_after - pos_);
    korvel_core::remote::stream::Bytes bytes(content_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                             content_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    co_return Chunk(std::move(bytes));
  }

 private:
  std::string content_;
  MemoryStreamOptions options_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

korvel_core::remote::stream::ByteStreamPtr memory_stream(std::string content, MemoryStreamOptions options) {
  return std::make_unique<MemoryStream>(std::move(content), options);
}

boost::asio::awaitable<Drained> drain(korvel_core::remote::stream::ByteStream& stream) {
  Drained d;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) break;
    // An error chunk stops the drain, and the bytes that came before it stay in d.bytes.
    if (!*chunk) {
      d.error = chunk->error();
      break;
    }
    ++d.chunks;
    d.largest = std::max(d.largest, (*chunk)->size());
    d.bytes.append((*chunk)->begin(), (*chunk)->end());
  }
  co_return d;
}

}  // namespace korvel_test
