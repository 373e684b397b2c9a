#include "korvel_core/file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvel_core {
namespace {

using remote::stream::Bytes;
using remote::stream::Chunk;

class FileStream final : public remote::stream::ByteStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Page-cache reads of one chunk are short enough to run on the caller's
  // thread.
  boost::asio::awaitable<std::optional<Chunk>> next() override {
    if (fd_ < 0) co_return std::nullopt;
    Bytes chunk(file_stream_chunk);
    ssize_t n;
    do {
      n = ::read(fd_, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (n == 0) co_return std::nullopt;
      co_return Chunk(unexpected(IoError::os(err)));
    }
    chunk.resize(static_cast<std::size_t>(n));
    co_return Chunk(std::move(chunk));
  }

 private:
  int fd_;
};

}  // namespace

Expected<remote::stream::ByteStreamPtr, IoError> file_stream(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::os(errno));
  return remote::stream::ByteStreamPtr(std::make_unique<FileStream>(fd));
}

}  // namespace korvel_core
