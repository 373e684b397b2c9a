#pragma once
// File descriptors: an owning handle that closes once, and reads and writes
// that carry on through interrupted calls and short counts, so no caller
// mistakes a partial transfer for the whole or an interruption for a failure.
// Failures come back as values with the call's errno.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_core {

// Owns one descriptor (or none, -1) and closes it when it goes or is reset.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it, for a caller that closes it
  // itself (to see the error a close reports).
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// One read of up to `buffer.size()` bytes, repeated when interrupted: the
// count, 0 at the end. For pipes and terminals, where a read must return
// whatever has arrived.
Expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buffer);
Expected<std::size_t, IoError> read_some(int fd, std::span<char> buffer);

// Fills `buffer`, stopping early only at the end of the file: the count.
Expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> buffer);
Expected<std::size_t, IoError> read_full(int fd, std::span<char> buffer);

// Everything from the descriptor's position to the end.
Expected<std::string, IoError> read_all(int fd);

// Fills `buffer` from `offset` on without moving the file position, stopping
// early only at the end of the file: the count.
Expected<std::size_t, IoError> pread_full(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Writes all of `bytes` at the descriptor's position.
Expected<void, IoError> write_full(int fd, std::span<const std::uint8_t> bytes);
Expected<void, IoError> write_full(int fd, std::string_view bytes);

// Writes all of `bytes` at `offset` without moving the file position.
Expected<void, IoError> pwrite_full(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

}  // namespace korvel_core
