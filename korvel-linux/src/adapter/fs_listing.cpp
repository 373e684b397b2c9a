// The read side of the file facade: folder listings through the listing
// cache, with tombstones, fetches in the background and offline fallbacks,
// and the attributes of a path.

#include <sys/stat.h>

#include <algorithm>
#include <variant>

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/fs.hpp"

namespace korvel_linux::adapter::fs {
namespace {

constexpr std::string_view log_target = "korvel_linux::adapter::fs";

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
namespace remote_error = korvel_core::remote::error;

// A fetch's hold on the listing cache and on the flight it leads, in this
// order: however the fetch ends, the flight lands while its table is there.
struct Lead {
  CacheTree tree;
  Flights::Ticket flight;
};

// A listing crossed by changes the server took (an upload, a move here)
// lacks what they brought, and nothing else shows it once they are settled.
// Those few are asked for one by one; past a handful, the listing is handed
// on as it is and the next one, stored, tells.
async::runtime::Task<void> add_arrived(const korvel_core::remote::Remote& remote, const RelPath& dir,
                                       const std::vector<std::string>& names, std::vector<FileInfo>& listing) {
  if (names.size() > arrivals_asked_at_most) co_return;
  for (const auto& name : names) {
    auto info = co_await remote.stat(dir.join(name).as_file());
    if (!info) continue;
    info->name = name;
    auto at = std::lower_bound(listing.begin(), listing.end(), name,
                               [](const FileInfo& f, const std::string& n) { return f.name < n; });
    if (at == listing.end() || at->name != name) listing.insert(at, std::move(*info));
  }
}

// Fetches the folder's listing for the flight it leads, stores it and lands
// the flight, whether anybody still waits or not. At most two fetches: a
// change during the first one makes the freshness test run again; a change
// during the second one leaves its answer unstored. It holds the server and
// the listing cache but not the engine, so a fetch the server never answers
// keeps no stopped engine alive; the engine learns the listing when it is
// still there.
async::runtime::Task<void> fetch(std::shared_ptr<const korvel_core::remote::Remote> remote,
                                  std::weak_ptr<engine::Engine> weak, RelPath dir, std::uint64_t generation,
                                  Lead lead) {
  Listings& listings = lead.tree.listings();
  Flights::Ticket& flight = lead.flight;
  for (int fetch = 1;; ++fetch) {
    auto ls = remote->ls(dir.as_dir());
    auto asked = co_await std::move(ls);
    if (!asked) {
      flight.failed(asked.error());
      co_return;
    }
    Stored stored = listings.store(dir, generation, std::move(*asked));
    if (!stored.stored && fetch == 1) {
      Snapshot snap = listings.begin(dir);
      if (snap.fresh) {
        flight.listed(std::move(*snap.fresh));
        co_return;
      }
      generation = snap.generation;
      continue;
    }
    if (!stored.stored && !stored.arrived.empty())
      co_await add_arrived(*remote, dir, stored.arrived, stored.listing);
    if (auto engine = weak.lock()) engine::view::View(engine).note(dir, stored.listing);
    flight.listed(std::move(stored.listing));
    co_return;
  }
}

// Joins the folder's flight; a leader hands its ticket to a fetch in the
// background and follows its own flight like everybody else.
Flights::Ticket join(const Adapter& adapter, const RelPath& dir, std::uint64_t generation) {
  auto flight = adapter.tree().listings().flights().join(dir);
  if (!flight.leads()) return flight;
  auto follower = flight.follow();
  const auto& eng = adapter.engine();
  async::runtime::spawn(eng->runtime(),
                         fetch(eng->remote(), eng, dir, generation, Lead{adapter.tree(), std::move(flight)}));
  return follower;
}

// The two forms a listing is looked up in: the whole folder, or one child
// of it. A lookup of one name in a folder of a hundred thousand must not
// copy the folder's listing to find it, from the cache or from a fetch's
// answer.
struct Whole {
  using Result = std::vector<FileInfo>;
  static constexpr bool whole = true;
  std::optional<Result> fresh(const Listings&, const RelPath&) const { return std::nullopt; }
  Result of(std::vector<FileInfo>&& listing) const { return std::move(listing); }
  Result of(const std::vector<FileInfo>& listing) const { return listing; }
  // A flight's answer: its last holder takes it, the others copy it.
  Result of(std::shared_ptr<SharedListing>&& shared) const { return SharedListing::take(std::move(shared)); }
  Result known(const Listings& listings, const engine::view::View& view, const RelPath& dir) const {
    return listings.known(dir, view.remembered(dir));
  }
};

struct Child {
  using Result = std::optional<FileInfo>;
  static constexpr bool whole = false;
  std::string_view name;

  std::optional<Result> fresh(const Listings& listings, const RelPath& dir) const {
    return listings.fresh_child(dir, name);
  }
  Result of(const std::shared_ptr<SharedListing>& shared) const { return shared->find(name); }
  Result of(const std::vector<FileInfo>& listing) const {
    auto it = std::find_if(listing.begin(), listing.end(), [&](const FileInfo& f) { return f.name == name; });
    if (it == listing.end()) return std::nullopt;
    return *it;
  }
  Result known(const Listings& listings, const engine::view::View& view, const RelPath& dir) const {
    return listings.known_child(dir, name, view.remembered_child(dir.join(name)));
  }
};

// What the server holds of `dir` (or what is known of it) in the form
// `want` asks for: a stored answer while fresh, else the folder's flight,
// with the patience of what there is to fall back on.
template <typename Want>
Expected<typename Want::Result, IoError> look(const Adapter& adapter, const RelPath& dir, const Want& want) {
  const auto& eng = adapter.engine();
  // The wait below would hold up the thread the fetch needs.
  if (async::runtime::on_runtime_thread())
    return korvel_core::unexpected(IoError::with_text(EDEADLK, "a listing asked on a runtime thread"));
  Listings& listings = adapter.tree().listings();
  const engine::view::View view(eng);

  typename Want::Result found{};
  // Without the server's answer: what is known. A stored listing of any age
  // lacks what came since it was fetched, and nothing pending shows that
  // any more once it is settled: an upload of ours, a file moved here, a
  // folder made here. So the ledger's memory and the folders made here go
  // with it, or a file uploaded a moment ago would vanish from its folder,
  // and the folder would pass for empty to a removal.
  auto known = [&](std::string_view why, const auto& detail) {
    KLOG_DEBUG("ls {} {}, serving {}: {}", dir, why, listings.has_listing(dir) ? "stale" : "the ledger", detail);
    found = want.known(listings, view, dir);
  };
  // A flight that lands with nothing (its fetch never ran, as when the
  // runtime stops) is joined once more only.
  for (int round = 1;; ++round) {
    if (auto fresh = want.fresh(listings, dir)) {
      found = std::move(*fresh);
      break;
    }
    Snapshot snap = listings.begin(dir);
    if (snap.fresh) {
      found = want.of(std::move(*snap.fresh));
      break;
    }
    if (round > 2) {
      known("unfetched", "two fetches ended without an answer");
      break;
    }
    std::optional<Flights::Ticket> flight(join(adapter, dir, snap.generation));
    auto landing = flight->wait(snap.listed ? stale_patience : unlisted_patience);
    // A folder's listing with nothing at all to fall back on would show a
    // full folder as empty (a very large one takes its server a while, and
    // every server does on a machine loaded enough): it waits longer. A
    // lookup, and with it a file's creation, does not.
    if constexpr (Want::whole) {
      if (!landing && !snap.listed && want.known(listings, view, dir).empty()) {
        KLOG_DEBUG("ls {}: nothing known of it, waiting for the server", dir);
        landing = flight->wait(unknown_patience);
        // An empty answer now would be a guess, shown to the user and taken
        // by a removal of the folder as the truth. Unless pending work here
        // gives the folder something to show, it waits for the fetch to
        // end, which the transfer's own time-out bounds.
        std::vector<FileInfo> pending;
        if (!landing) view.merge(dir, pending);
        if (!landing && pending.empty()) {
          KLOG_DEBUG("ls {}: still nothing known of it, waiting for the server's answer", dir);
          landing = flight->wait(unanswered_patience);
        }
      }
    }
    if (!landing) {
      known("overdue", "the server has not answered yet");
      break;
    }
    if (landing->error) {
      // The folder's own fault ends the listing; a server out of reach
      // leaves what is known.
      const auto& error = *landing->error;
      if (error.is<remote_error::NotFound>()) return korvel_core::unexpected(IoError::not_found());
      if (error.is<remote_error::PermissionDenied>()) return korvel_core::unexpected(IoError::permission_denied());
      known("unreachable", error);
      break;
    }
    if (!landing->listing) continue;
    // The hold on the flight goes first: when no other waiter holds the
    // answer any more, it is taken whole instead of copied.
    flight.reset();
    found = want.of(std::move(landing->listing));
    break;
  }
  return found;
}

}  // namespace

Expected<std::vector<FileInfo>, IoError> Fs::ls(const RelPath& dir) const {
  const Listings& listings = adapter_->tree().listings();
  // A change that settles between the listing's answer and the merge is in
  // neither: the answer predates it, and the pending work no longer holds
  // it. A file uploaded or moved here would be missing, one removed or moved
  // away shown. The settle raises the folder's generation, makes its listing
  // stale and notes the name, so the look is made again (twice more at
  // most). A merged listing that agrees with the noted names is right as it
  // is, however the folder changed meanwhile.
  for (int look = 1;; ++look) {
    const auto generation = listings.generation(dir);
    auto listing = listed(dir);
    if (!listing) return listing;
    engine::view::View(adapter_->engine()).merge(dir, *listing);
    if (look == 3 || listings.generation(dir) == generation || !listings.behind_settles(dir, *listing))
      return listing;
  }
}

Expected<std::vector<FileInfo>, IoError> Fs::listed(const RelPath& dir) const { return look(*adapter_, dir, Whole{}); }

Expected<std::optional<FileInfo>, IoError> Fs::listed_child(const RelPath& dir, std::string_view name) const {
  return look(*adapter_, dir, Child{name});
}

Attr file_attr(const struct ::stat& meta) {
  const auto since = std::chrono::seconds(meta.st_mtim.tv_sec) + std::chrono::nanoseconds(meta.st_mtim.tv_nsec);
  return Attr{static_cast<std::uint64_t>(meta.st_size), false,
              std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(since))};
}

Expected<std::optional<Attr>, IoError> Fs::attr(const RelPath& path) const {
  if (path.is_root()) return std::optional<Attr>(Attr{0, true, {}});
  if (auto local = engine::view::View(adapter_->engine()).pending_metadata(path)) {
    return std::optional<Attr>(file_attr(*local));
  }
  // A file open for writing reads and writes its cache copy, whatever the
  // server lists meanwhile: the kernel, which ends reads at the size told
  // here, must hold the copy's.
  if (adapter_->handles().writing(path)) {
    auto copy = adapter_->tree().copy_of(path);
    struct ::stat meta {};
    if (copy && ::stat(copy->c_str(), &meta) == 0 && S_ISREG(meta.st_mode)) return std::optional<Attr>(file_attr(meta));
  }
  auto found = adapter_->entry(path);
  if (!found) return korvel_core::unexpected(std::move(found).error());
  if (!*found) return std::optional<Attr>();
  const FileInfo& info = **found;
  if (!info.is_dir) {
    // A download put a newer version in place since the listing was
    // fetched: reads are served from it, and the kernel ends them at the
    // size told here.
    if (auto landed = engine::view::View(adapter_->engine()).landed_after(path, korvel_core::model::Observation::of(info))) {
      return std::optional<Attr>(Attr{landed->size, false,
                                      std::chrono::system_clock::time_point(std::chrono::seconds(landed->time))});
    }
  }
  return std::optional<Attr>(
      Attr{info.size.value_or(0), info.is_dir, info.mtime.value_or(std::chrono::system_clock::time_point{})});
}

}  // namespace korvel_linux::adapter::fs
