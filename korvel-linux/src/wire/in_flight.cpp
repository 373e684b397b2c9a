// The table of inodes held by requests not yet answered.

#include "korvel_linux/wire/in_flight.hpp"

#include <utility>

namespace korvel_linux::wire {

// Moving out leaves the source with no table and a count of 0, so its later release does nothing.
InFlight::Ticket::Ticket(Ticket&& other) noexcept
    : table_(std::move(other.table_)), inodes_(other.inodes_), count_(std::exchange(other.count_, 0)) {}

InFlight::Ticket& InFlight::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The inodes this ticket already held are given back first, so taking over another ticket
    // leaks no counts.
    release();
    table_ = std::move(other.table_);
    inodes_ = other.inodes_;
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void InFlight::Ticket::add(std::uint64_t ino) {
  // A released or moved-from ticket, inode 0 (none), or a full ticket of `most` inodes adds
  // nothing.
  if (!table_ || ino == 0 || count_ == most) return;
  table_->take(ino);
  inodes_[count_++] = ino;
}

void InFlight::Ticket::release() {
  if (!table_) return;
  for (std::size_t i = 0; i < count_; ++i) table_->give(inodes_[i]);
  count_ = 0;
  table_.reset();
}

InFlight::Ticket InFlight::enter(std::initializer_list<std::uint64_t> inodes) {
  Ticket ticket;
  // The table must be set before the adds, or add would skip every inode.
  ticket.table_ = shared_from_this();
  for (auto ino : inodes) ticket.add(ino);
  return ticket;
}

bool InFlight::holds(std::uint64_t ino) const {
  std::lock_guard lock(mutex_);
  return held_.contains(ino);
}

void InFlight::take(std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  // Counted per inode, because several pending requests may hold the same one.
  ++held_[ino];
}

void InFlight::give(std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(ino);
  if (it == held_.end()) return;
  // The entry goes at zero, so holds() turns false once the last holder gives it back.
  if (--it->second == 0) held_.erase(it);
}

}  // namespace korvel_linux::wire
