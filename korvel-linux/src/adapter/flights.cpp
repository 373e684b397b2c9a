// One fetch of a folder's listing at a time, and the waits for it.

#include "korvel_linux/adapter/flights.hpp"

#include <algorithm>

namespace korvel_linux::adapter {

// Takes the pointer by value. A use count of 1 means this parameter holds the last reference, so
// the files are moved out; otherwise they are copied, leaving them for the other holders.
std::vector<FileInfo> SharedListing::take(std::shared_ptr<SharedListing> shared) {
  std::vector<FileInfo> out;
  {
    std::lock_guard lock(shared->mutex_);
    if (shared.use_count() == 1)
      out = std::move(shared->files_);
    else
      out = shared->files_;
  }
  return out;
}

std::optional<FileInfo> SharedListing::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(files_.begin(), files_.end(), [&](const FileInfo& f) { return f.name == name; });
  if (it == files_.end()) return std::nullopt;
  return *it;
}

// State that the leader and its followers share. `followers` is guarded by the table's mutex and
// `landed` by this flight's own mutex.
struct Flights::Ticket::Flight {
  korvel_core::async::clock::Instant started;
  std::mutex mutex;
  std::condition_variable landed_cv;
  std::size_t followers = 0;  // counted under the table's lock
  std::optional<Landing> landed;
};

Flights::Ticket::Ticket(Flights* flights, RelPath dir, std::shared_ptr<Flight> flight, bool leads)
    : flights_(flights), dir_(std::move(dir)), flight_(std::move(flight)), leads_(leads) {}

Flights::Ticket::Ticket(Ticket&& other) noexcept
    : flights_(other.flights_), dir_(std::move(other.dir_)), flight_(std::move(other.flight_)), leads_(other.leads_) {
  other.flight_.reset();
}

// A leader dropped before `listed` or `failed` still lands, with neither a listing nor an error.
// Its followers wake with that instead of waiting out their patience.
Flights::Ticket::~Ticket() {
  if (leads_ && flight_) land(Landing{}, nullptr);
}

Flights::Ticket Flights::Ticket::follow() {
  {
    std::lock_guard lock(flights_->mutex_);
    ++flight_->followers;
  }
  return Ticket(flights_, dir_, flight_, false);
}

// The deadline counts from the flight's start, not from this call. With patience 10s and a start
// at t=0, a follower that arrives at t=7 waits at most 3s. It wakes at least every `recheck` to
// read the clock again.
std::optional<Flights::Landing> Flights::Ticket::wait(Duration patience) {
  const auto due = flight_->started + patience;
  std::unique_lock lock(flight_->mutex);
  for (;;) {
    if (flight_->landed) return *flight_->landed;
    const Duration left = due - flights_->clock_->now();
    if (left <= Duration::zero()) return std::nullopt;
    flight_->landed_cv.wait_for(lock, std::min<Duration>(left, recheck));
  }
}

void Flights::Ticket::listed(std::vector<FileInfo> listing, std::uint64_t as_of) {
  Landing landing;
  landing.as_of = as_of;
  land(std::move(landing), &listing);
}

void Flights::Ticket::failed(const korvel_core::remote::error::Error& error) {
  Landing landing;
  landing.error = error;
  land(std::move(landing), nullptr);
}

// Only the leader lands, and only once, because `flight_` is reset at the end. With no followers
// no `SharedListing` is built, and the listing is simply dropped with `listed`'s parameter.
void Flights::Ticket::land(Landing landing, std::vector<FileInfo>* listing) {
  if (!leads_ || !flight_) return;
  std::size_t followers = 0;
  {
    // Out of the table first: from here on nobody joins this flight.
    std::lock_guard lock(flights_->mutex_);
    flights_->flights_.erase(dir_);
    followers = flight_->followers;
  }
  if (listing && followers > 0) landing.listing = std::make_shared<SharedListing>(std::move(*listing));
  {
    std::lock_guard lock(flight_->mutex);
    flight_->landed = std::move(landing);
  }
  flight_->landed_cv.notify_all();
  flight_.reset();
}

Flights::Flights(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// The first join for a folder leads and stamps the start time. Later joins follow until `land`
// erases the entry, after which the next join starts a new flight.
Flights::Ticket Flights::join(const RelPath& dir) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = flights_.try_emplace(dir);
  if (fresh) {
    it->second = std::make_shared<Ticket::Flight>();
    it->second->started = clock_->now();
  }
  if (!fresh) ++it->second->followers;
  return Ticket(this, dir, it->second, fresh);
}

}  // namespace korvel_linux::adapter
