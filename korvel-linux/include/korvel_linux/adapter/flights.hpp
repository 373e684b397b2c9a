#pragma once
// Flights: one fetch of a folder's listing at a time. A listing or lookup of
// a folder whose fetch is already under way waits for that fetch and takes
// its answer, instead of asking the server for the same listing once more.
// In a large folder every lookup and every listing after a change needs the
// whole listing: without this, a burst of them fetches tens of megabytes
// each, all at once.
//
// The first to join a folder's flight leads it: it fetches, stores and then
// lands the flight with what came of it. Those who join while it is under
// way follow and wait for the landing. A flight is gone from the table once
// it lands, so the next to join leads a new one.
//
// A leader may hand its ticket to a task that fetches in the background and
// follow its own flight: then a wait can end before the landing, once the
// flight has been under way for a given time, and the fetch goes on without
// anybody waiting. Flights keep time by the listing cache's clock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/file.hpp"

namespace korvel_linux::adapter {

using korvel_core::async::clock::Clock;
using korvel_core::async::clock::Duration;
using korvel_core::path::RelPath;
using korvel_core::remote::file::FileInfo;

// A landed listing held by every waiter of its flight. Its last holder takes
// it whole; the others copy it or look a name up in it. Whether a holder is
// the last is read from the pointer's count, and that read orders nothing by
// itself: the mutex puts each holder's read of the files before the move
// that the last one makes.
class SharedListing {
 public:
  explicit SharedListing(std::vector<FileInfo> files) : files_(std::move(files)) {}

  // The whole listing, moved out when `shared` is its last holder.
  static std::vector<FileInfo> take(std::shared_ptr<SharedListing> shared);
  std::optional<FileInfo> find(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<FileInfo> files_;
};

class Flights {
 public:
  explicit Flights(std::shared_ptr<const Clock> clock = korvel_core::async::clock::steady());

  // What a flight came to.
  struct Landing {
    // Set when the fetch answered and its listing is final: the children in
    // name order, tombstoned names left out.
    std::shared_ptr<SharedListing> listing;
    // The generation of the folder's listing cache entry the listing was
    // asked at: it holds every change up to that one (see
    // Listings::reading).
    std::uint64_t as_of = 0;
    // Set when the server refused or could not be asked.
    std::optional<korvel_core::remote::error::Error> error;
    // Neither: the leader stopped without an answer, so ask again.
  };

  class Ticket {
   public:
    Ticket(Ticket&&) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    // A leader that never landed (it stopped on a fault of its own) lands
    // with nothing, so its followers ask again themselves.
    ~Ticket();

    bool leads() const { return leads_; }
    // Leads: a ticket that follows this same flight, for a leader that
    // hands this one on.
    Ticket follow();
    // Follows: the landing, or none once the flight has been under way for
    // `patience` without one. The clock is read again at least every
    // `recheck`, since a clock moved by hand wakes nobody.
    std::optional<Landing> wait(Duration patience);
    // Leads: ends the flight with a listing asked at generation `as_of`.
    // The listing goes to the followers only when there are any.
    void listed(std::vector<FileInfo> listing, std::uint64_t as_of);
    void failed(const korvel_core::remote::error::Error& error);

   private:
    friend class Flights;
    struct Flight;
    Ticket(Flights* flights, RelPath dir, std::shared_ptr<Flight> flight, bool leads);
    void land(Landing landing, std::vector<FileInfo>* listing);

    Flights* flights_;
    RelPath dir_;
    std::shared_ptr<Flight> flight_;
    bool leads_;
  };

  Ticket join(const RelPath& dir);

 private:
  static constexpr std::chrono::milliseconds recheck{100};

  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::unordered_map<RelPath, std::shared_ptr<Ticket::Flight>> flights_;
};

}  // namespace korvel_linux::adapter
