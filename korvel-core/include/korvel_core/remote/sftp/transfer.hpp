#pragma once
// Sequential reading and writing of an open file with several requests in
// flight, so that throughput does not fall with the round-trip time: the
// reader keeps a window of READs ahead of the caller (growing from one as
// long as full answers come back), the writer keeps a window of WRITEs
// unanswered. Both use one open handle and leave closing it to the caller.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvel_core/remote/sftp/client.hpp"

namespace korvel_core::remote::sftp {

// Bytes in flight per transfer by default: enough to keep a 10 ms round trip
// busy at a few hundred MB/s.
inline constexpr std::size_t default_window_bytes = 4u << 20;

class FileReader {
 public:
  // Reads the file behind `handle` from `offset` on; `window` bounds the
  // bytes asked for and not yet handed out.
  FileReader(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset = 0,
             std::size_t window = default_window_bytes);

  // The next bytes in file order (at most one READ's worth); none at the end
  // of the file. After a failure every call repeats it.
  Task<Outcome<std::optional<packets::Bytes>>> next();

  // Where the next bytes come from.
  std::uint64_t offset() const { return offset_; }

 private:
  struct Ask {
    std::uint64_t offset;
    std::uint32_t length;
    Call call;
  };
  void fill();
  Ask ask(std::uint64_t offset, std::uint32_t length);

  std::shared_ptr<Client> client_;
  std::string handle_;
  std::uint64_t offset_;     // next byte handed out
  std::uint64_t requested_;  // next byte not yet asked for
  std::uint32_t size_;
  std::size_t max_depth_;
  std::size_t depth_ = 1;
  std::deque<Ask> asks_;
  bool end_ = false;
  std::optional<error::Error> failed_;
};

class FileWriter {
 public:
  FileWriter(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset = 0,
             std::size_t window = default_window_bytes);

  // Appends bytes; whole WRITEs go out as they fill, waiting only while the
  // window is full. The first failure is returned by this and every later call.
  Task<Outcome<void>> write(std::span<const std::uint8_t> bytes);
  // Sends what is left without waiting for its answer, so that a request
  // about the file (its CLOSE) can follow at once.
  void send_rest();
  // Sends what is left and waits for every answer; the first failure, if any.
  Task<Outcome<void>> finish();

  // Bytes accepted so far, from the starting offset on.
  std::uint64_t written() const { return written_; }

 private:
  Task<Outcome<void>> flush_chunk(std::size_t length);
  Task<void> settle_oldest();

  std::shared_ptr<Client> client_;
  std::string handle_;
  std::uint64_t offset_;
  std::uint64_t written_ = 0;
  std::uint32_t size_;
  std::size_t max_depth_;
  packets::Bytes buffer_;
  std::deque<Call> inflight_;
  std::optional<error::Error> failed_;
};

}  // namespace korvel_core::remote::sftp
