// Sftp::cat and Sftp::cat_range: a whole file as a stream of chunks, and one
// byte range of a file.

#include <algorithm>
#include <limits>

#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "korvel_core/remote/sftp/info.hpp"
#include "korvel_core/remote/sftp/transfer.hpp"

namespace korvel_core::remote::sftp {
namespace {

// The largest chunk a download hands out.
constexpr std::size_t chunk_size = 4096;
constexpr std::uint64_t largest_offset = std::numeric_limits<std::int64_t>::max();

// The content of an open file, in file order, in chunks of at most
// chunk_size bytes, while the reader keeps its READs ahead of the caller. The
// stream owns the handle (and through the reader a reference to the
// session): it is closed once the stream has ended, failed or been dropped.
class FileStream final : public stream::ByteStream {
 public:
  FileStream(std::shared_ptr<Client> client, std::string handle)
      : client_(client), handle_(handle), reader_(std::move(client), std::move(handle)) {}

  ~FileStream() override { release(); }

  boost::asio::awaitable<std::optional<stream::Chunk>> next() override {
    if (done_) co_return std::nullopt;
    if (at_ == block_.size()) {
      auto more = co_await reader_.next();
      if (!more) {
        release();
        co_return stream::Chunk(unexpected(IoError(std::move(more).error())));
      }
      if (!*more) {
        release();
        co_return std::nullopt;
      }
      block_ = std::move(**more);
      at_ = 0;
    }
    const auto n = std::min(chunk_size, block_.size() - at_);
    const auto from = block_.begin() + static_cast<std::ptrdiff_t>(at_);
    stream::Bytes out(from, from + static_cast<std::ptrdiff_t>(n));
    at_ += n;
    co_return stream::Chunk(std::move(out));
  }

 private:
  void release() {
    if (done_) return;
    done_ = true;
    client_->close_later(handle_);
    block_.clear();
  }

  std::shared_ptr<Client> client_;
  std::string handle_;
  FileReader reader_;
  packets::Bytes block_;
  std::size_t at_ = 0;
  bool done_ = false;
};

// Bytes from `first` to `last` inclusive (one when `last` is below it); the
// whole rest of the file when the range reaches the top of the offsets.
std::uint64_t budget_of(std::uint64_t first, std::uint64_t last) {
  if (last < first) return 1;
  const auto span = last - first;
  return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
}

}  // namespace

Result<stream::Download> Sftp::cat(std::string path) const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  auto client = std::move(*session);
  const auto target = remote(path);
  auto attrs = co_await client->stat(target);
  if (!attrs) co_return unexpected(std::move(attrs).error());
  auto handle = co_await client->open(target, packets::open_flags::read);
  if (!handle) co_return unexpected(std::move(handle).error());
  co_return stream::Download{info(path, *attrs), std::make_unique<FileStream>(std::move(client), std::move(*handle))};
}

Result<stream::Bytes> Sftp::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  auto client = std::move(*session);
  const auto target = remote(path);
  auto opened = co_await client->open(target, packets::open_flags::read);
  if (!opened) co_return unexpected(std::move(opened).error());
  const auto handle = std::move(*opened);

  // The buffer grows with what arrives, never by what was asked for: the
  // range may be far larger than the file.
  const auto budget = budget_of(first, last);
  stream::Bytes out;
  std::uint64_t offset = first;
  while (out.size() < budget) {
    std::uint64_t want = std::min<std::uint64_t>(budget - out.size(), client->read_size());
    // No file reaches past the largest signed offset, and servers refuse
    // requests that would.
    if (offset >= largest_offset) break;
    want = std::min(want, largest_offset - offset);
    auto got = co_await client->read(handle, offset, static_cast<std::uint32_t>(want));
    if (!got) {
      client->close_later(handle);
      co_return unexpected(std::move(got).error());
    }
    if (got->empty()) break;
    offset += got->size();
    out.insert(out.end(), got->begin(), got->end());
  }
  client->close_later(handle);
  co_return out;
}

}  // namespace korvel_core::remote::sftp
