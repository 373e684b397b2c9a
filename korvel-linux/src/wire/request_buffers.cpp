// The request loop's buffers and the hand-over of a write's bytes in them.

#include "korvel_linux/wire/request_buffers.hpp"

#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace korvel_linux::wire {

namespace request_buffers {

// Buffers given back, kept for the loop; shared with the bytes held, which
// may outlive the loop.
struct Spares {
  explicit Spares(std::size_t limit) : limit(limit) {}

  std::unique_ptr<std::uint8_t[]> take() {
    std::lock_guard lock(mutex);
    if (kept.empty()) return nullptr;
    auto buffer = std::move(kept.back());
    kept.pop_back();
    return buffer;
  }

  // A buffer beyond the limit is freed (as the parameter goes, after the
  // lock).
  void put(std::unique_ptr<std::uint8_t[]> buffer) {
    std::lock_guard lock(mutex);
    if (kept.size() < limit) kept.push_back(std::move(buffer));
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return kept.size();
  }

  const std::size_t limit;
  std::mutex mutex;
  std::vector<std::unique_ptr<std::uint8_t[]>> kept;
};

}  // namespace request_buffers

namespace {
// The loop serving a request on this thread, if any.
thread_local RequestBuffers* serving = nullptr;
}  // namespace

HeldBytes::HeldBytes(std::unique_ptr<std::uint8_t[]> memory, std::span<const std::uint8_t> bytes,
                     std::shared_ptr<request_buffers::Spares> home)
    : memory_(std::move(memory)), bytes_(bytes), home_(std::move(home)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this != &other) {
    give_back();
    memory_ = std::move(other.memory_);
    bytes_ = std::exchange(other.bytes_, {});
    home_ = std::move(other.home_);
  }
  return *this;
}

HeldBytes::~HeldBytes() { give_back(); }

void HeldBytes::give_back() noexcept {
  bytes_ = {};
  if (memory_ && home_) home_->put(std::move(memory_));
  memory_.reset();
  home_.reset();
}

RequestBuffers::RequestBuffers(std::size_t spares)
    : spares_(std::make_shared<request_buffers::Spares>(spares)) {}

RequestBuffers::~RequestBuffers() = default;

std::uint8_t* RequestBuffers::next() {
  if (!current_) current_ = spares_->take();
  if (!current_) current_ = std::make_unique_for_overwrite<std::uint8_t[]>(request_buffer_size);
  return current_.get();
}

std::size_t RequestBuffers::spares() const { return spares_->count(); }

RequestBuffers::Serving::Serving(RequestBuffers& buffers) : before(std::exchange(serving, &buffers)) {
  buffers.kept_ = 0;
}

RequestBuffers::Serving::~Serving() { serving = before; }

HeldBytes hold(const char* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (auto* loop = serving; loop && loop->current_ && size > 0) {
    const auto* begin = loop->current_.get();
    const std::less_equal<const std::uint8_t*> at_most;
    if (at_most(begin, bytes) && at_most(bytes + size, begin + request_buffer_size)) {
      loop->kept_ = size;
      return HeldBytes(std::move(loop->current_), {bytes, size}, loop->spares_);
    }
  }
  auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::span<const std::uint8_t> copied(copy.get(), size);
  return HeldBytes(std::move(copy), copied, nullptr);
}

}  // namespace korvel_linux::wire
