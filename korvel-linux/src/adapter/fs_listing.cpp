// The read side of the file facade: folder listings through the listing
// cache, with tombstones, fetches in the background and offline fallbacks,
// each brought up to date with what landed after it was asked, and the
// attributes of a path.

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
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

// A fetch's hold on the listing cache, on the reading of the folder that
// its answer needs, and on the flight it leads, in this order: however the
// fetch ends, the flight lands while its table is there, and those who take
// its answer find what arrived since it was asked.
struct Lead {
  CacheTree tree;
  Listings::Reading reading;
  Flights::Ticket flight;
};

// Where the server may still hold `dir`: the same place under the old name
// of a folder whose move it has not confirmed.
std::optional<RelPath> old_name_of(const std::weak_ptr<engine::Engine>& weak, const RelPath& dir) {
  auto eng = weak.lock();
  if (!eng) return std::nullopt;
  for (const auto& [from, to] : engine::fs::Fs(eng).unsettled_moves())
    if (dir.is_within(to)) return dir.rebased(to, from);
  return std::nullopt;
}

// The folder shown at the new name of a move the server has not confirmed.
FileInfo unsettled_folder(const RelPath& to) {
  FileInfo folder;
  folder.name = std::string(to.name());
  folder.size = 0;
  folder.is_dir = true;
  return folder;
}

// While the server has not confirmed a folder's move, the mount shows the
// folder under its new name alone, whatever the server lists: at the old
// name it may still hold the folder, or another client's folder made
// since; at the new one it may not hold it yet.
void show_unsettled(const Adapter& adapter, const RelPath& dir, std::vector<FileInfo>& listing) {
  for (const auto& [from, to] : engine::fs::Fs(adapter.engine()).unsettled_moves()) {
    if (from.parent_or_root() == dir)
      std::erase_if(listing, [&](const FileInfo& f) { return f.name == from.name(); });
    if (to.parent_or_root() == dir &&
        std::none_of(listing.begin(), listing.end(), [&](const FileInfo& f) { return f.name == to.name(); }))
      listing.push_back(unsettled_folder(to));
  }
}

// The one child `path` as `show_unsettled` shows it: none under an old
// name, a folder at a new one.
void show_unsettled(const Adapter& adapter, const RelPath& path, std::optional<FileInfo>& found) {
  for (const auto& [from, to] : engine::fs::Fs(adapter.engine()).unsettled_moves()) {
    if (path.is_within(from)) found.reset();
    if (path == to && (!found || !found->is_dir)) found = unsettled_folder(to);
  }
}

// Fetches the folder's listing for the flight it leads, stores it and lands
// the flight with the generation it was asked at, whether anybody still
// waits or not. At most two fetches: a change during the first one makes
// the freshness test run again; a change during the second one leaves its
// answer unstored, and those who take it add what arrived meanwhile. It
// holds the server and the listing cache but not the engine, so a fetch the
// server never answers keeps no stopped engine alive; the engine learns the
// listing when it is still there.
async::runtime::Task<void> fetch(std::shared_ptr<const korvel_core::remote::Remote> remote,
                                  std::weak_ptr<engine::Engine> weak, RelPath dir, std::uint64_t generation,
                                  Lead lead) {
  Listings& listings = lead.tree.listings();
  Flights::Ticket& flight = lead.flight;
  for (int fetch = 1;; ++fetch) {
    auto ls = remote->ls(dir.as_dir());
    auto asked = co_await std::move(ls);
    // A folder whose move the server has not confirmed may still be under
    // its old name there: its entries are the same.
    if (!asked && asked.error().is<remote_error::NotFound>()) {
      if (auto old = old_name_of(weak, dir)) {
        auto again = remote->ls(old->as_dir());
        asked = co_await std::move(again);
      }
    }
    if (!asked) {
      flight.failed(asked.error());
      co_return;
    }
    Stored stored = listings.store(dir, generation, std::move(*asked));
    if (!stored.stored && fetch == 1) {
      Snapshot snap = listings.begin(dir);
      if (snap.fresh) {
        flight.listed(std::move(*snap.fresh), snap.generation);
        co_return;
      }
      generation = snap.generation;
      continue;
    }
    if (auto engine = weak.lock()) {
      // A change of ours the server took after this fetch was asked is in
      // its answer in the version before it.
      engine::view::View(engine).note(dir, stored.listing, [&] {
        std::set<std::string, std::less<>> names;
        for (auto& change : listings.changed_after(dir, generation)) names.insert(std::move(change.name));
        return names;
      });
    }
    flight.listed(std::move(stored.listing), generation);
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
  Lead lead{adapter.tree(), adapter.tree().listings().reading(dir, generation), std::move(flight)};
  async::runtime::spawn(eng->runtime(), fetch(eng->remote(), eng, dir, generation, std::move(lead)));
  return follower;
}

// The two forms a listing is looked up in: the whole folder, or one child
// of it. A lookup of one name in a folder of a hundred thousand must not
// copy the folder's listing to find it, from the cache or from a fetch's
// answer.
struct Whole {
  using Result = std::vector<FileInfo>;
  static constexpr bool whole = true;
  std::optional<Result> fresh(const Listings&, const RelPath&, std::uint64_t*) const { return std::nullopt; }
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

  std::optional<Result> fresh(const Listings& listings, const RelPath& dir, std::uint64_t* as_of) const {
    return listings.fresh_child(dir, name, as_of);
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

// An answer of `look`, and how to bring it up to date.
template <typename Result>
struct Answer {
  Result found{};
  // The generation it was asked at: what arrived after that may be missing.
  std::uint64_t as_of = 0;
  // Made of what is known without the server's answer: the ledger's part
  // of it may be missing an upload that settled after it was read.
  bool known = false;
};

// What the server holds of `dir` (or what is known of it) in the form
// `want` asks for: a stored answer while fresh, else the folder's flight,
// with the patience of what there is to fall back on.
template <typename Want>
Expected<Answer<typename Want::Result>, IoError> look(const Adapter& adapter, const RelPath& dir,
                                                     const Want& want) {
  const auto& eng = adapter.engine();
  // The wait below would hold up the thread the fetch needs.
  if (async::runtime::on_runtime_thread())
    return korvel_core::unexpected(IoError::with_text(EDEADLK, "a listing asked on a runtime thread"));
  Listings& listings = adapter.tree().listings();
  const engine::view::View view(eng);

  Answer<typename Want::Result> answer;
  auto& found = answer.found;
  // Without the server's answer: what is known. A stored listing of any age
  // lacks what came since it was fetched, and nothing pending shows that
  // any more once it is settled: an upload of ours, a file moved here, a
  // folder made here. So the ledger's memory and the folders made here go
  // with it, or a file uploaded a moment ago would vanish from its folder,
  // and the folder would pass for empty to a removal.
  auto known = [&](std::string_view why, const auto& detail) {
    KLOG_DEBUG("ls {} {}, serving {}: {}", dir, why, listings.has_listing(dir) ? "stale" : "the ledger", detail);
    found = want.known(listings, view, dir);
    // The stored part is as old as it is: every arrival recorded counts.
    answer.as_of = 0;
    answer.known = true;
  };
  // A flight that lands with nothing (its fetch never ran, as when the
  // runtime stops) is joined once more only.
  for (int round = 1;; ++round) {
    if (auto fresh = want.fresh(listings, dir, &answer.as_of)) {
      found = std::move(*fresh);
      break;
    }
    Snapshot snap = listings.begin(dir);
    if (snap.fresh) {
      found = want.of(std::move(*snap.fresh));
      answer.as_of = snap.generation;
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
    answer.as_of = landing->as_of;
    break;
  }
  return answer;
}

bool by_name(const FileInfo& a, const FileInfo& b) { return a.name < b.name; }

// The entry of a child that landed after an answer was asked: a folder as
// such; a file as its pending work shows it while that still runs, then as
// the ledger knows the version the server took, or, when the ledger knows
// none, as its cache copy is. None when nothing here knows it.
std::optional<FileInfo> landed(const Adapter& adapter, const engine::view::View& view, const RelPath& path,
                               Change::Kind kind) {
  FileInfo entry;
  entry.name = std::string(path.name());
  if (kind == Change::Kind::folder) {
    entry.size = 0;
    entry.is_dir = true;
    return entry;
  }
  if (auto settled = view.settled_child(path)) return settled;
  auto copy = adapter.tree().copy_of(path);
  struct ::stat meta {};
  if (!copy || ::stat(copy->c_str(), &meta) != 0) return std::nullopt;
  if (S_ISDIR(meta.st_mode)) {
    entry.size = 0;
    entry.is_dir = true;
    return entry;
  }
  if (!S_ISREG(meta.st_mode)) return std::nullopt;
  const Attr attr = file_attr(meta);
  entry.size = attr.size;
  entry.mtime = attr.modified;
  return entry;
}

// Brings a listing of `dir` asked at `as_of` (in name order) up to date
// with what the server took there since, before the merge with pending
// work: names gone leave it, names landed join it in order, and a file it
// lists that changed takes the version the change made. The answer's own
// version of it is older, whatever the times say: a file moved over
// another may be the older of the two, and an upload may land in the same
// second as the version it replaces.
void apply_changes(const Adapter& adapter, const engine::view::View& view, const RelPath& dir, std::uint64_t as_of,
                   std::vector<FileInfo>& listing) {
  const auto changes = adapter.tree().listings().changed_after(dir, as_of);
  if (changes.empty()) return;
  std::unordered_set<std::string_view> gone;
  std::vector<FileInfo> added;
  for (const auto& change : changes) {
    if (change.kind == Change::Kind::gone) {
      gone.insert(change.name);
      continue;
    }
    auto at = std::lower_bound(listing.begin(), listing.end(), change.name,
                               [](const FileInfo& f, const std::string& n) { return f.name < n; });
    const bool listed = at != listing.end() && at->name == change.name;
    if (listed && change.kind == Change::Kind::folder) continue;
    auto entry = landed(adapter, view, dir.join(change.name), change.kind);
    if (!entry) continue;
    if (listed) {
      *at = std::move(*entry);
    } else {
      added.push_back(std::move(*entry));
    }
  }
  if (!gone.empty()) std::erase_if(listing, [&](const FileInfo& f) { return gone.contains(f.name); });
  const auto middle = listing.insert(listing.end(), std::make_move_iterator(added.begin()),
                                     std::make_move_iterator(added.end()));
  std::inplace_merge(listing.begin(), middle, listing.end(), by_name);
}

// What a name shows once `change` is taken into account, beside what the
// merge made of it (`shown`, none when it left the name out): the pending
// work on that name decides, as the merge would have. Among what that may
// miss: a change the server took between the answer and the merge is in
// neither, as the answer predates it and the pending work no longer holds
// it; its record was made before its pending work went, so it is found
// here, read after the merge. A file shown from the answer is as old as
// the answer: it takes the version the change made.
std::optional<FileInfo> after_change(const Adapter& adapter, const engine::view::View& view, const RelPath& path,
                                     Change::Kind kind, std::optional<FileInfo> shown) {
  if (kind == Change::Kind::gone) return shown ? view.merge_child(path, std::nullopt) : std::nullopt;
  if (shown && kind == Change::Kind::folder) return shown;
  auto entry = landed(adapter, view, path, kind);
  if (!entry) return shown;
  return view.merge_child(path, std::move(entry));
}

}  // namespace

Expected<std::vector<FileInfo>, IoError> Fs::ls(const RelPath& dir) const {
  if (engine::fs::Fs(adapter_->engine()).unsettled(dir).old_name) return korvel_core::unexpected(IoError::not_found());
  // Whatever the server takes in the folder from here on is recorded for
  // this answer.
  auto reading = adapter_->tree().listings().reading(dir);
  auto answer = look(*adapter_, dir, Whole{});
  if (!answer) return korvel_core::unexpected(std::move(answer).error());
  const engine::view::View view(adapter_->engine());
  std::vector<FileInfo>& listing = answer->found;
  apply_changes(*adapter_, view, dir, answer->as_of, listing);
  view.merge(dir, listing);

  const auto changes = adapter_->tree().listings().changed_after(dir, answer->as_of);
  // What is known without the server is read again: the ledger's part may
  // have missed an upload whose pending work the merge no longer found.
  std::vector<FileInfo> known;
  if (answer->known) known = Whole{}.known(adapter_->tree().listings(), view, dir);
  if (changes.empty() && known.empty()) {
    show_unsettled(*adapter_, dir, listing);
    return std::move(listing);
  }
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) at.emplace(listing[i].name, i);
  std::vector<bool> dropped(listing.size(), false);
  auto weigh = [&](const std::string& name, Change::Kind kind) {
    auto found = at.find(name);
    std::optional<FileInfo> shown;
    if (found != at.end() && !dropped[found->second]) shown = listing[found->second];
    auto now = after_change(*adapter_, view, dir.join(name), kind, shown);
    if (found != at.end() && !dropped[found->second]) {
      if (now) {
        listing[found->second] = std::move(*now);
      } else {
        dropped[found->second] = true;
      }
    } else if (now) {
      at.insert_or_assign(name, listing.size());
      listing.push_back(std::move(*now));
      dropped.push_back(false);
    }
  };
  for (const auto& change : changes) weigh(change.name, change.kind);
  for (const auto& f : known) {
    if (at.contains(f.name)) continue;
    weigh(f.name, f.is_dir ? Change::Kind::folder : Change::Kind::file);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) listing[kept] = std::move(listing[i]);
    ++kept;
  }
  listing.resize(kept);
  show_unsettled(*adapter_, dir, listing);
  return std::move(listing);
}

Expected<std::vector<FileInfo>, IoError> Fs::listed(const RelPath& dir) const {
  auto answer = look(*adapter_, dir, Whole{});
  if (!answer) return korvel_core::unexpected(std::move(answer).error());
  return std::move(answer->found);
}

Expected<std::optional<FileInfo>, IoError> Fs::listed_child(const RelPath& dir, std::string_view name) const {
  auto answer = look(*adapter_, dir, Child{name});
  if (!answer) return korvel_core::unexpected(std::move(answer).error());
  return std::move(answer->found);
}

Expected<std::optional<FileInfo>, IoError> Fs::child(const RelPath& path) const {
  const RelPath parent = path.parent_or_root();
  const Child want{path.name()};
  auto reading = adapter_->tree().listings().reading(parent);
  auto answer = look(*adapter_, parent, want);
  if (!answer) {
    if (answer.error().kind() == IoError::Kind::NotFound) {
      std::optional<FileInfo> none;
      show_unsettled(*adapter_, path, none);
      return none;
    }
    return korvel_core::unexpected(std::move(answer).error());
  }
  // Pending local work may hide the child or bring one of that name; only
  // this name's is asked, however much waits in the folder.
  const engine::view::View view(adapter_->engine());
  auto found = view.merge_child(path, std::move(answer->found));
  for (const auto& change : adapter_->tree().listings().changed_after(parent, answer->as_of)) {
    if (change.name == want.name) found = after_change(*adapter_, view, path, change.kind, std::move(found));
  }
  if (!found && answer->known) {
    // As for a whole folder: the ledger read again.
    if (auto known = want.known(adapter_->tree().listings(), view, parent))
      found = view.merge_child(path, std::move(known));
  }
  show_unsettled(*adapter_, path, found);
  return found;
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
  if (engine::fs::Fs(adapter_->engine()).writing(path)) {
    auto copy = adapter_->tree().copy_of(path);
    struct ::stat meta {};
    if (copy && ::stat(copy->c_str(), &meta) == 0 && S_ISREG(meta.st_mode)) return std::optional<Attr>(file_attr(meta));
  }
  auto found = adapter_->entry(path);
  if (!found) return korvel_core::unexpected(std::move(found).error());
  if (!*found) return std::optional<Attr>();
  const FileInfo& info = **found;
  if (info.is_dir)
    return std::optional<Attr>(
        Attr{info.size.value_or(0), true, info.mtime.value_or(std::chrono::system_clock::time_point{})});
  const engine::view::View view(adapter_->engine());
  auto version = korvel_core::model::Observation::of(info);
  Attr file{info.size.value_or(0), false, info.mtime.value_or(std::chrono::system_clock::time_point{})};
  // A download put a newer version in place since the listing was
  // fetched: reads are served from it, and the kernel ends them at the
  // size told here.
  if (auto landed = view.landed_after(path, version)) {
    version = *landed;
    file =
        Attr{landed->size, false, std::chrono::system_clock::time_point(std::chrono::seconds(landed->time))};
  }
  // A version our upload made keeps the time the file had before.
  if (auto shown = view.shown(path, version)) file.modified = *shown;
  return std::optional<Attr>(file);
}

}  // namespace korvel_linux::adapter::fs
