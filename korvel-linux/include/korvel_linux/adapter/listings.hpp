#pragma once
// The listing cache that the cache tree shares with the mount's listing and
// lookup code. Per folder it keeps the children last fetched from the
// server, the names deleted locally that must stay hidden until the server
// stops listing them (tombstones), and the counter and instants that decide
// whether a stored listing may be served without asking the server again.
//
// One blocking mutex guards the whole map. Every operation holds it only for
// its own work on the map and calls nothing outside while holding it: the
// server is asked, and pending local work merged in, with the lock released.
// The generation counter is what makes that safe: whatever changes what a
// folder should show raises it, and a listing fetched across such a change
// is not stored. It also dates every answer: while a listing, lookup or
// fetch of a folder runs, what lands there is recorded with the generation
// it raised, and an answer asked at an earlier one gets it added.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_linux/adapter/children.hpp"
#include "korvel_linux/adapter/flights.hpp"

namespace korvel_linux::adapter {

using korvel_core::async::clock::Clock;
using korvel_core::async::clock::Instant;
using korvel_core::path::RelPath;
using korvel_core::remote::file::FileInfo;

// How long a fetched listing, or a local delete in or below its folder,
// keeps the stored listing in use.
inline constexpr std::chrono::seconds fresh_for{5};

// How long a listing or lookup waits for a fetch of its folder, counted from
// the fetch's start, before it answers without it. A server that stops
// answering would otherwise hold every lookup, and so every file creation,
// for the HTTP time-out; counted from the start, only those who come in the
// first moments wait at all. The fetch goes on, and its answer is stored
// when it comes.
//
// With a listing stored, however old, the answer is that listing merged with
// the pending local work: a name it lacks may exist on the server by now,
// which is safe to create over because an upload of a new file expects the
// server to have none and makes a conflicted copy when it has. A second is
// more than an answering server needs for all but huge folders, and a short
// enough pause for whoever makes a file.
inline constexpr std::chrono::seconds stale_patience{1};
// Without one, the answer is what the ledger remembers, as when the server
// is out of reach: often nothing at all, which would show a full folder as
// empty. So the wait is longer here: a slow server still gets to answer a
// folder's first listing, and a stalled one costs a few seconds once per
// fetch, well within the HTTP time-out.
inline constexpr std::chrono::seconds unlisted_patience{5};
// A whole folder's listing with nothing known of the folder at all would
// show it empty: it waits longer still, as a very large folder's first
// answer takes its server several seconds; yet, with local work pending
// there to show, not for the transfer's own time-out, which a stalled server
// would cost every such listing.
inline constexpr std::chrono::seconds unknown_patience{15};
// Past that, such a listing with no pending local work to show either has
// nothing but a guess to answer with, and it waits for the fetch to answer
// or fail. The transfer's own time-out ends the fetch well before this
// bound, which only keeps a fetch that never lands from holding it for good.
inline constexpr std::chrono::minutes unanswered_patience{2};

// One folder that has been listed, deleted in, or marked.
struct MetadataEntry {
  using Children = adapter::Children;
  using Tombstones = std::map<std::string, bool, std::less<>>;

  // Raised by every change of what the folder's listing should show.
  std::uint64_t generation = 0;
  // The children as last fetched and stored.
  std::optional<Children> listing;
  // When `listing` was fetched; present exactly when `listing` is.
  std::optional<Instant> fetched;
  // Names deleted locally that the server may still list; true for a folder.
  Tombstones tombstones;
  // Tombstoned names whose removal the server has taken. A listing fetched
  // before that may still show them, so they stay hidden until a listing
  // fetched after it is stored; what that one shows is the server's truth,
  // another client's new file of the same name included.
  std::set<std::string, std::less<>> reached;
  // Folders made here, or moved here, since the last stored listing: one
  // fetched before that lacks them, and the ledger, which knows files only,
  // has nothing of an empty one.
  std::set<std::string, std::less<>> made;
  // The last local delete in this folder or below it.
  std::optional<Instant> dropped;
  // Set by `expire`, cleared by the next stored fetch: the listing is known
  // to be out of date, and a local delete must not bring it back into use.
  bool outdated = false;

  // The stored listing may be served at `now`: it was fetched, or a local
  // delete happened in or below the folder, less than 5 s ago, and it was
  // not expired since its fetch.
  bool fresh(Instant now) const;
  // Drops the tombstone of `name`, if any: whether there was one.
  bool unbury(std::string_view name);
  // Raises the generation, sets the fetch time 5 s back and forgets the
  // last local delete, so the next look asks the server; the listing itself
  // stays for offline use.
  void expire(Instant now);
};

// What a listing sees of a folder's entry before it asks the server.
struct Snapshot {
  std::uint64_t generation = 0;
  // The stored children in name order, when they may be served as they are.
  std::optional<std::vector<FileInfo>> fresh;
  // A listing of any age is stored.
  bool listed = false;
};

// What became of a listing handed back after a fetch.
struct Stored {
  // False when the folder changed while the listing was fetched.
  bool stored = false;
  // The fetched children in name order, less the tombstoned names.
  std::vector<FileInfo> listing;
};

// What changed in a folder while it was being read: what the server took
// from here, or a removal here.
struct Change {
  enum class Kind {
    file,    // new content from here, or a file moved there
    folder,  // a folder made or moved there
    gone,    // the name's removal (here, or taken by the server), or its move away
  };
  std::string name;
  Kind kind = Kind::file;
};

class Listings {
 public:
  // A listing, lookup or fetch of a folder under way. The server's answer
  // lacks what landed after it was asked, and shows what went, and once
  // that is settled no pending work tells either: so while a folder is
  // read, every change there is recorded with the generation it raised,
  // and whatever changed after the generation an answer was asked at is
  // applied to it (`changed_after`). The record goes when the last reading
  // that may need it ends.
  class Reading {
   public:
    Reading(Reading&& other) noexcept
        : listings_(std::exchange(other.listings_, nullptr)), dir_(std::move(other.dir_)), since_(other.since_) {}
    Reading& operator=(Reading&&) = delete;
    ~Reading();

   private:
    friend class Listings;
    Reading(Listings* listings, RelPath dir, std::uint64_t since)
        : listings_(listings), dir_(std::move(dir)), since_(since) {}

    Listings* listings_;
    RelPath dir_;
    std::uint64_t since_;
  };

  explicit Listings(std::shared_ptr<const Clock> clock = korvel_core::async::clock::steady());
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  // Starts a reading of `dir`, creating its entry when missing. Its answers
  // are asked at the folder's generation from now on, or at `since` when
  // that is earlier (a fetch started by a reading before it).
  Reading reading(const RelPath& dir, std::optional<std::uint64_t> since = std::nullopt);
  // The latest change of each name in `dir` after generation `as_of` while
  // it was read, in name order; a name with a tombstone only as gone.
  std::vector<Change> changed_after(const RelPath& dir, std::uint64_t as_of) const;

  // Marks the folder's stored listing expired; a folder without an entry
  // stays without one.
  void invalidate(const RelPath& dir);
  // A child of `dir` was deleted locally: it leaves the stored listing, gets
  // a tombstone, and the folder and every ancestor with an entry note a
  // fresh delete; a change there (see `Reading`). A name that could not be
  // a child (empty, ".", "..", with '/' or NUL) changes nothing.
  void drop(const RelPath& dir, std::string_view name, bool is_dir);
  // `path` came into being locally: a tombstone of its name is removed, and
  // then the parent's listing is expired and its delete instant cleared.
  void created(const RelPath& path);
  // A folder came into being at `path` here (made, or moved there): as
  // `created`, and until a listing fetched after now is stored, the folder
  // is among what is known of its parent; a change there.
  void made(const RelPath& path);
  // The folder `from` was renamed to `to`: what is kept of it and of every
  // folder below it (stored listing, tombstones, folders made there) now
  // stands for the folder of the same place under `to`, expired, and what
  // was kept under `to` (the folder it replaced) is forgotten. The entries
  // left under `from` keep only their raised generation, so a listing of
  // the old name fetched before now is never stored.
  void moved(const RelPath& from, const RelPath& to);
  // The server took new content at `path`, or a file moved there: a
  // tombstone of its name goes (as for `created`), and the parent's listing
  // is expired; a change there.
  void settled(const RelPath& path);
  // The server no longer holds `path` (its removal, or a move away from it,
  // took): when the parent has an entry, its listing is expired and the name
  // gets or keeps a tombstone until a listing fetched after now is stored;
  // a change there.
  void reached(const RelPath& path);
  // Expires every entry whose folder `affected` accepts (a batch of remote
  // changes). `affected` is called under the lock and must not call back.
  void invalidate_where(const std::function<bool(const RelPath&)>& affected);
  // Forgets every entry and every change; a folder being read keeps only
  // its raised generation, so no answer asked before is stored.
  void clear();

  // The folder's generation (0 for a folder without an entry); creates no
  // entry.
  std::uint64_t generation(const RelPath& dir) const;
  // The child `name` of `dir` as the stored listing has it, when that
  // listing is fresh: nothing when the listing may not be served, an empty
  // inner value when the child is not in it. A fresh answer holds every
  // change up to the folder's present generation, which goes to `as_of`
  // when given. Creates no entry.
  std::optional<std::optional<FileInfo>> fresh_child(const RelPath& dir, std::string_view name,
                                                     std::uint64_t* as_of = nullptr) const;
  // Starts a listing of `dir`: creates its entry when missing and gives its
  // generation and, when fresh, the stored children (which hold every change
  // up to that generation).
  Snapshot begin(const RelPath& dir);
  // Hands back a listing of `dir` fetched since `begin` gave `generation`.
  // Drops names that could not be a child and every entry after the first
  // of its name (names::children), and sorts the rest by name bytes. When
  // the generation is unchanged the tombstones whose names the server no
  // longer lists, or whose removal it took before this fetch, are pruned,
  // and what is left is stored as fresh.
  // Tombstoned names are removed in any case.
  Stored store(const RelPath& dir, std::uint64_t generation, std::vector<FileInfo> fetched);

  // A copy of the folder's entry, when it has one.
  std::optional<MetadataEntry> entry(const RelPath& dir) const;
  // The stored children of `dir` in name order, of any age; none when the
  // folder has never been stored.
  std::optional<std::vector<FileInfo>> stored(const RelPath& dir) const;
  // The child `name` of `dir` as the stored listing of any age has it, as
  // fresh_child gives it.
  std::optional<std::optional<FileInfo>> stored_child(const RelPath& dir, std::string_view name) const;
  // What is known of `dir` without the server's answer: the stored listing
  // of any age, with the files and folders the ledger remembers there
  // (`remembered`, as View::remembered gives it) and the folders made here
  // since, less the tombstoned names, in name order. A file the ledger
  // knows in a newer version than the stored listing has it takes the
  // ledger's size and time. Creates no entry.
  std::vector<FileInfo> known(const RelPath& dir, std::vector<FileInfo> remembered) const;
  // The child `name` of `dir` as `known` has it, given what the ledger
  // remembers of that one name.
  std::optional<FileInfo> known_child(const RelPath& dir, std::string_view name,
                                      std::optional<FileInfo> remembered) const;
  // A listing of `dir` of any age is stored.
  bool has_listing(const RelPath& dir) const;
  // The folder flag of the tombstone of `name` in `dir`, when it has one.
  // Creates no entry.
  std::optional<bool> tombstone(const RelPath& dir, std::string_view name) const;
  std::size_t size() const;

  // The fetches of folder listings under way.
  Flights& flights() { return flights_; }

 private:
  // The readings of one folder under way and what changed while they ran.
  struct Watched {
    // The generation each reading's answers are asked at, at the earliest.
    std::multiset<std::uint64_t> since;
    // Each name's latest change, with the generation it raised.
    std::map<std::string, std::pair<std::uint64_t, Change::Kind>, std::less<>> changes;
  };

  Instant now() const { return clock_->now(); }
  // Under the lock: a change of `name` in `dir` (one the server took, or a
  // removal here) raised its generation to `generation`.
  void changed(const RelPath& dir, std::string_view name, std::uint64_t generation, Change::Kind kind);
  void finish(const RelPath& dir, std::uint64_t since);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<RelPath, MetadataEntry> map_;
  std::unordered_map<RelPath, Watched> watched_;
  Flights flights_{clock_};
};

}  // namespace korvel_linux::adapter
