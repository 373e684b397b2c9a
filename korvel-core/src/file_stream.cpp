#include "korvel_core/file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "korvel_core/fd.hpp"

namespace korvel_core {
namespace {

using remote::stream::Bytes;
using remote::stream::Chunk;

// The file is read this much at a time and handed out in chunks of
// `file_stream_chunk`: a system call per 4 KiB chunk costs more than sending
// the bytes does, and would hold an upload well below the network's speed.
constexpr std::size_t read_ahead = 256 * 1024;

class FileStream final : public remote::stream::ByteStream {
 public:
  // `ahead` is the size of the reads: a small file's whole length rather
  // than a block it would leave mostly untouched (but zeroed, and its pages
  // faulted in) on every upload.
  FileStream(Fd fd, std::size_t ahead) : fd_(std::move(fd)), read_size_(ahead) {}

  // Page-cache reads of one block are short enough to run on the caller's
  // thread.
  boost::asio::awaitable<std::optional<Chunk>> next() override {
    if (pos_ == end_) {
      if (!fd_) co_return std::nullopt;
      ahead_.resize(read_size_);
      auto n = read_some(fd_.get(), ahead_);
      if (!n || *n == 0) {
        fd_.reset();
        ahead_ = Bytes();
        if (n) co_return std::nullopt;
        co_return Chunk(unexpected(std::move(n).error()));
      }
      pos_ = 0;
      end_ = *n;
    }
    const std::size_t take = std::min(file_stream_chunk, end_ - pos_);
    const auto from = ahead_.begin() + static_cast<std::ptrdiff_t>(pos_);
    pos_ += take;
    co_return Chunk(Bytes(from, from + static_cast<std::ptrdiff_t>(take)));
  }

 private:
  Fd fd_;
  std::size_t read_size_;
  Bytes ahead_;
  std::size_t pos_ = 0, end_ = 0;  // the part of `ahead_` not yet handed out
};

}  // namespace

Expected<remote::stream::ByteStreamPtr, IoError> file_stream(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::os(errno));
  // A file that grows meanwhile is still read to its end, in more reads.
  std::size_t ahead = read_ahead;
  struct ::stat meta {};
  if (::fstat(fd, &meta) == 0 && meta.st_size >= 0)
    ahead = std::clamp(static_cast<std::size_t>(meta.st_size), file_stream_chunk, read_ahead);
  return remote::stream::ByteStreamPtr(std::make_unique<FileStream>(Fd(fd), ahead));
}

}  // namespace korvel_core
