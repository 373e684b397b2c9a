#pragma once
// InFlight: which inodes the kernel keeps locked for requests this process
// has not answered yet.
//
// Why it exists: a kernel invalidation waits for locks. An entry notice
// takes its parent folder's inode lock; an inode notice takes the locks of
// the inode's cached pages. The kernel holds those very locks while one of
// our requests on that folder or file waits for our answer (a rename, a
// create, an unlink or a lookup in the folder; a read or write of the file).
// Normally our worker answers and the notice goes through a moment later.
// But the notice sleeps uninterruptibly: if the process is killed while it
// waits, the workers die unanswered, the notifier thread never leaves the
// kernel, the process never finishes exiting, so its FUSE device is never
// closed and the connection is never ended, and the request, with its lock,
// waits for ever. The notifier therefore holds back every notice whose
// parent (entry) or inode (inode notice) is in this table.
//
// Every request enters the table when its handler starts, before any work,
// and leaves it once its answer has been written to the device. What the
// table cannot see: a request the kernel has already locked for but not yet
// delivered to us (still queued in the device, or the next request of a
// system call that sends several under one lock, such as the lookups and
// then the rename of a rename, or the lookup and then the create of an
// O_CREAT open). A notice sent in that window waits until the request comes
// in and is answered, which is harmless unless the process is killed in
// that moment; then the next start detaches the hung mount by aborting its
// connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvel_linux::wire {

class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // One request's place in the table: the inodes it holds until `release`
  // (or until it goes).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // The request holds one more inode, known only once its names are
    // resolved (the entry a rename moves or replaces). Number 0 is none.
    void add(std::uint64_t ino);
    // The request was answered: its inodes are free of it. Later calls do
    // nothing.
    void release();

   private:
    friend class InFlight;
    // Most a request holds: a rename's two folders, the moved entry and the
    // entry it replaces.
    static constexpr std::size_t most = 4;
    std::shared_ptr<InFlight> table_;
    std::array<std::uint64_t, most> inodes_{};
    std::size_t count_ = 0;
  };

  // A request starts that holds these inodes (0 stands for none). The table
  // must be owned by a shared_ptr.
  Ticket enter(std::initializer_list<std::uint64_t> inodes);
  // Some unanswered request holds the inode.
  bool holds(std::uint64_t ino) const;

 private:
  void take(std::uint64_t ino);
  void give(std::uint64_t ino);

  mutable std::mutex mutex_;
  // inode -> requests holding it; no zero counts are kept.
  std::unordered_map<std::uint64_t, std::size_t> held_;
};

}  // namespace korvel_linux::wire
