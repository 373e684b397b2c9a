#pragma once
// What the engine is transferring and how fast, for the dashboard and the tray
// tooltip: the most recent transfers with their progress and outcome, and the
// bytes sent and received in each of the last 120 seconds. Display state only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "korvel_core/expected.hpp"

namespace korvel_core::activity {

inline constexpr std::uint8_t upload = 0;
inline constexpr std::uint8_t download = 1;
inline constexpr std::uint8_t whole_file = 0;
inline constexpr std::uint8_t delta = 1;

struct TransferState {
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Variant = std::variant<Running, Done, Failed>;
  Variant v;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  TransferState(T&& x) : v(std::forward<T>(x)) {}

  bool running() const { return std::holds_alternative<Running>(v); }

  friend bool operator==(const TransferState&, const TransferState&) = default;
};

struct Transfer {
  std::string path;  // the remote form, "/a/b"
  TransferState state = TransferState::Running{};
  std::uint64_t id = 0;
  std::uint64_t total = 0;  // expected size
  std::uint64_t wire = 0;   // bytes actually sent or received (less than `done` with deltas)
  std::uint64_t done = 0;   // bytes of the file completed
  std::uint8_t direction = upload;
  std::uint8_t mode = whole_file;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Bytes moved in one second.
struct Rate {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  friend bool operator==(const Rate&, const Rate&) = default;
};

struct Snapshot {
  std::vector<Transfer> transfers;  // newest first
  std::vector<Rate> rates;          // 120 seconds, oldest first, the current second last
  std::uint64_t version = 0;        // redraw only when it changed
};

class Activity {
 public:
  static constexpr std::size_t max_transfers = 200;
  static constexpr std::size_t seconds = 120;

  // Whole seconds since the Unix epoch (negative before it).
  using Clock = std::function<std::int64_t()>;

  // Reads the system clock.
  Activity();
  explicit Activity(Clock clock);

  // Starts a transfer at the front of the list, dropping the oldest one when
  // the list is full; returns its id (1 for the first).
  std::uint64_t begin(std::string path, std::uint8_t direction, std::uint64_t total);
  // Bytes that crossed the network for the transfer, counted in its total and
  // in the current second. Allocates nothing.
  void wire(std::uint64_t id, std::uint64_t bytes);
  void progress(std::uint64_t id, std::uint64_t done);
  void mode(std::uint64_t id, std::uint8_t mode);
  // Success marks the whole file done; an error keeps the progress reached.
  void finish(std::uint64_t id, const Expected<void, std::string>& result);
  // Drops every transfer that has ended.
  void clear();
  Snapshot snapshot() const;

 private:
  struct Slot {
    std::uint64_t second = 0;
    std::uint64_t up = 0;
    std::uint64_t down = 0;
  };
  struct Inner {
    std::deque<Transfer> transfers;
    std::uint64_t version = 0;
    std::uint64_t next_id = 0;
    std::array<Slot, seconds> slots{};
  };

  std::uint64_t now() const;
  Transfer* find(std::uint64_t id);

  Clock clock_;
  mutable std::mutex mutex_;
  Inner inner_;
};

// "999B", "1.5KB", "1.0MB": decimal units, one decimal from 1000 up.
std::string fmt_compact(std::uint64_t bytes);
// "↓{}/s ↑{}/s": mean download and upload rates over the last five seconds.
std::string rate_line(const Snapshot& snapshot);
// One block character per second for the last `width` seconds, scaled to the
// busiest of them; a space for an idle second.
std::string sparkline(const Snapshot& snapshot, std::size_t width);

}  // namespace korvel_core::activity
