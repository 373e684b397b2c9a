/*
 * Pipelined reading and writing of an open remote file over a shared Client. FileReader keeps
 * several READ requests outstanding, takes their answers strictly in the order asked, and asks for
 * more at a time as full answers come back. FileWriter gathers bytes into chunks of write_size and
 * sends each as a WRITE at the next offset, waiting on the oldest answers once too many are
 * pending. Both keep their first failure in failed_ and return it from every later call. A writer
 * ends with send_rest and then finish.
 */
#include "korvel_core/remote/sftp/transfer.hpp"

#include <algorithm>

namespace korvel_core::remote::sftp {
namespace {

using error::Error;

// How many requests of `size` bytes fit in the window, but at least one: a 256 KiB window over 32
// KiB requests gives 8, and a 16 KiB window gives 1.
std::size_t depth_for(std::size_t window, std::uint32_t size) { return std::max<std::size_t>(1, window / size); }

}  // namespace

FileReader::FileReader(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset, std::size_t window)
    : client_(std::move(client)),
      handle_(std::move(handle)),
      offset_(offset),
      requested_(offset),
      size_(client_->read_size()),
      max_depth_(depth_for(window, size_)) {}

FileReader::Ask FileReader::ask(std::uint64_t offset, std::uint32_t length) {
  auto call = client_->start([&](std::uint32_t id) { return packets::read(id, handle_, offset, length); });
  return Ask{offset, length, std::move(call)};
}

// Tops the pipeline up to depth_ requests, each starting where the one before it ended; nothing
// more is asked once the end has been seen.
void FileReader::fill() {
  while (!end_ && asks_.size() < depth_) {
    asks_.push_back(ask(requested_, size_));
    requested_ += size_;
  }
}

// Returns the bytes of the next answer in file order, an empty optional at the end, or the stored
// failure. Each end or failure clears the outstanding requests, so their answers are never
// awaited.
Task<Outcome<std::optional<packets::Bytes>>> FileReader::next() {
  if (failed_) co_return unexpected(*failed_);
  for (;;) {
    if (asks_.empty()) {
      if (end_) co_return std::optional<packets::Bytes>();
      fill();
    }
    Ask front = std::move(asks_.front());
    asks_.pop_front();
    auto reply = co_await front.call.get();
    if (reply)
      if (auto* s = std::get_if<packets::Status>(&*reply); s && s->code == packets::status::eof) {
        // Whatever was asked beyond the end is answered the same way; the
        // answers are dropped as they come.
        end_ = true;
        asks_.clear();
        co_return std::optional<packets::Bytes>();
      }
    if (!reply) {
      failed_ = reply.error();
      asks_.clear();
      co_return unexpected(*failed_);
    }
    auto* data = std::get_if<packets::Data>(&*reply);
    if (!data) {
      auto* s = std::get_if<packets::Status>(&*reply);
      failed_ = s ? Error::from_sftp_status(static_cast<int>(s->code), s->message)
                  : Error::from_sftp("unexpected answer from the server (wanted data)");
      asks_.clear();
      co_return unexpected(*failed_);
    }
    const auto n = data->data.size();
    if (n > front.length) {
      failed_ = Error::from_sftp("the server sent more data than asked for");
      asks_.clear();
      co_return unexpected(*failed_);
    }
    if (n == 0) {
      end_ = true;
      asks_.clear();
      co_return std::optional<packets::Bytes>();
    }
    if (n < front.length) {
      // A short answer: the rest of that range is asked for again, ahead of
      // the others, and the window stays as it is.
      asks_.push_front(ask(front.offset + n, static_cast<std::uint32_t>(front.length - n)));
    } else if (depth_ < max_depth_) {
      depth_ = std::min(max_depth_, depth_ * 2);
    }
    // offset_ is the end of what has been handed out, not of what has been asked for.
    offset_ = front.offset + n;
    fill();
    co_return std::optional<packets::Bytes>(std::move(data->data));
  }
}

FileWriter::FileWriter(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset, std::size_t window)
    : client_(std::move(client)),
      handle_(std::move(handle)),
      offset_(offset),
      size_(client_->write_size()),
      max_depth_(depth_for(window, size_)) {
  buffer_.reserve(size_);
}

// Only the first failure is kept, so an answer that fails later never hides it.
Task<void> FileWriter::settle_oldest() {
  auto call = std::move(inflight_.front());
  inflight_.pop_front();
  auto done = Client::expect_ok(co_await call.get());
  if (!done && !failed_) failed_ = done.error();
}

// Sends the first `length` buffered bytes as one WRITE at offset_ and drops them from the buffer,
// then waits on the oldest answers until fewer than max_depth_ are pending; with a max of 1, each
// chunk waits for its own answer.
Task<Outcome<void>> FileWriter::flush_chunk(std::size_t length) {
  const std::span<const std::uint8_t> chunk(buffer_.data(), length);
  inflight_.push_back(client_->start([&](std::uint32_t id) { return packets::write(id, handle_, offset_, chunk); }));
  offset_ += length;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
  while (inflight_.size() >= max_depth_ && !failed_) co_await settle_oldest();
  if (failed_) co_return unexpected(*failed_);
  co_return Outcome<void>();
}

Task<Outcome<void>> FileWriter::write(std::span<const std::uint8_t> bytes) {
  if (failed_) co_return unexpected(*failed_);
  while (!bytes.empty()) {
    // Fills the buffer up to one chunk: with a 32 KiB chunk and 10 KiB already buffered, at most
    // 22 KiB is taken before a flush.
    const std::size_t take = std::min<std::size_t>(bytes.size(), size_ - buffer_.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    written_ += take;
    if (buffer_.size() == size_) {
      auto sent = co_await flush_chunk(size_);
      if (!sent) co_return sent;
    }
  }
  co_return Outcome<void>();
}

// Kept apart from finish so that a caller can queue another request, such as the CLOSE in save,
// behind the last WRITE before waiting.
void FileWriter::send_rest() {
  if (buffer_.empty() || failed_) return;
  const std::span<const std::uint8_t> chunk(buffer_.data(), buffer_.size());
  inflight_.push_back(client_->start([&](std::uint32_t id) { return packets::write(id, handle_, offset_, chunk); }));
  offset_ += buffer_.size();
  buffer_.clear();
}

Task<Outcome<void>> FileWriter::finish() {
  send_rest();
  while (!inflight_.empty()) co_await settle_oldest();
  if (failed_) co_return unexpected(*failed_);
  co_return Outcome<void>();
}

}  // namespace korvel_core::remote::sftp
