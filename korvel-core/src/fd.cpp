/*
 * Thin wrappers over the POSIX read, write, pread and pwrite calls that retry on EINTR and turn
 * any other errno into an IoError. `read_some` makes a single read, `read_full` and `pread_full`
 * keep reading until the buffer is full or end of file, and `read_all` reads to end of file.
 * `write_full` and `pwrite_full` loop over short writes until every byte is written, and
 * `Fd::reset` closes the descriptor it replaces.
 */
#include "korvel_core/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace korvel_core {
namespace {

// A return of 0 is end of file (or an empty buffer); only EINTR leads to another try.
Expected<std::size_t, IoError> read_once(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(IoError::os(errno));
  }
}

// Fewer than `size` bytes come back only at end of file: a 10-byte file read into 16 bytes takes
// 10, then 0, and returns 10. An error midway returns the error, and the count already filled is
// lost.
Expected<std::size_t, IoError> read_until_full(int fd, char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    auto n = read_once(fd, buffer + filled, size - filled);
    if (!n) return n;
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// A short write moves `bytes` past what was taken and sends the rest in the next call.
Expected<void, IoError> write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::os(errno));
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void Fd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Not retried on EINTR: Linux has released the descriptor by then, and a
  // second close could hit one another thread just opened.
  if (old >= 0) ::close(old);
}

Expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buffer) {
  return read_once(fd, buffer.data(), buffer.size());
}

Expected<std::size_t, IoError> read_some(int fd, std::span<char> buffer) {
  return read_once(fd, buffer.data(), buffer.size());
}

Expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> buffer) {
  return read_until_full(fd, reinterpret_cast<char*>(buffer.data()), buffer.size());
}

Expected<std::size_t, IoError> read_full(int fd, std::span<char> buffer) {
  return read_until_full(fd, buffer.data(), buffer.size());
}

// Grows `out` one 64 KiB chunk at a time until a read returns 0; an error drops whatever was read
// before it.
Expected<std::string, IoError> read_all(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = read_once(fd, buf, sizeof buf);
    if (!n) return unexpected(std::move(n).error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// pread leaves the descriptor's file offset alone, so each try reads at `offset + filled`; as in
// `read_full`, a short count means end of file.
Expected<std::size_t, IoError> pread_full(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::os(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

Expected<void, IoError> write_full(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Expected<void, IoError> write_full(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

// Both the span and `offset` move past each partial write, so the next call writes the remainder
// at its own place.
Expected<void, IoError> pwrite_full(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::os(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace korvel_core
