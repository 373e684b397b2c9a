#pragma once
// RequestBuffers: the memory the mount's request loop reads kernel requests
// into, and the hand-over of a write's bytes to the request pool in the
// buffer they arrived in rather than in a copy.
//
// While the FUSE library hands a request to its handler, the buffer it was
// read into is the loop's current one. A handler that keeps bytes of the
// request past its return (a write, whose work runs on the pool) holds them
// with `hold`: the whole buffer goes with them, and the loop reads its next
// request into another. A buffer whose bytes are done with comes back as a
// spare; a few are kept, so a stream of writes goes on reusing the same
// memory instead of mapping fresh pages for every request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvel_linux::wire {

// The largest write the mount asks the kernel for.
inline constexpr std::size_t max_write = std::size_t{1} << 20;
// A request buffer: the largest write and the headers before its bytes,
// rounded up to a page.
inline constexpr std::size_t request_buffer_size = max_write + 4096;

namespace request_buffers {
struct Spares;
}  // namespace request_buffers

// Bytes of a request kept past its handler, with the buffer they are in.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(HeldBytes&&) noexcept = default;
  HeldBytes& operator=(HeldBytes&&) noexcept;
  // Gives the buffer back to the loop's spares, or frees it.
  ~HeldBytes();

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend HeldBytes hold(const char* data, std::size_t size);
  HeldBytes(std::unique_ptr<std::uint8_t[]> memory, std::span<const std::uint8_t> bytes,
            std::shared_ptr<request_buffers::Spares> home);
  void give_back() noexcept;

  std::unique_ptr<std::uint8_t[]> memory_;
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<request_buffers::Spares> home_;
};

// The request loop's buffers. One loop thread uses it.
class RequestBuffers {
 public:
  // `spares`: how many buffers given back are kept for reuse.
  explicit RequestBuffers(std::size_t spares = 4);
  ~RequestBuffers();
  RequestBuffers(const RequestBuffers&) = delete;
  RequestBuffers& operator=(const RequestBuffers&) = delete;

  // The buffer to read the next request into (`request_buffer_size` bytes):
  // the last one, unless a handler took it.
  std::uint8_t* next();

  // Runs `handle` with the current buffer the one `hold` takes from, on
  // this thread; the number of bytes the handler took with the buffer.
  template <typename F>
  std::size_t serve(F&& handle) {
    Serving serving(*this);
    handle();
    return kept_;
  }

  // Buffers kept for reuse now.
  std::size_t spares() const;

 private:
  friend HeldBytes hold(const char* data, std::size_t size);
  struct Serving {
    explicit Serving(RequestBuffers& buffers);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    RequestBuffers* before;
  };

  std::shared_ptr<request_buffers::Spares> spares_;
  std::unique_ptr<std::uint8_t[]> current_;
  std::size_t kept_ = 0;
};

// Keeps the `size` bytes at `data` past the handler running now: when they
// lie in the buffer the loop is serving from on this thread, that buffer is
// taken with them; otherwise (a handler called without the loop) they are
// copied.
HeldBytes hold(const char* data, std::size_t size);

}  // namespace korvel_linux::wire
