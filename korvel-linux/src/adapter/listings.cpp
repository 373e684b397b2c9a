// The listing cache: freshness, expiry, tombstones, the generation test
// that keeps a listing fetched across a change from being stored, what
// changed in a folder while it was read, and what is known of a folder
// while the server does not answer.

#include "korvel_linux/adapter/listings.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel_core/remote/names.hpp"

namespace korvel_linux::adapter {
namespace {

// Whether `sorted` (in name order) has a child named `name`, by bisection.
bool listed(const std::vector<FileInfo>& sorted, std::string_view name) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const FileInfo& f, std::string_view n) { return std::string_view(f.name) < n; });
  return it != sorted.end() && it->name == name;
}

void erase_name(std::set<std::string, std::less<>>& names, std::string_view name) {
  if (auto it = names.find(name); it != names.end()) names.erase(it);
}

FileInfo folder_named(std::string_view name) {
  FileInfo folder;
  folder.name = std::string(name);
  folder.size = 0;
  folder.is_dir = true;
  return folder;
}

// A file the ledger knows in a version newer than the stored listing's: an
// upload of ours settled since that listing was fetched. Its size must be
// the new one, or reads would end at the old one.
void take_newer(FileInfo& listed, const FileInfo& remembered) {
  if (listed.is_dir || remembered.is_dir || !remembered.mtime) return;
  // The ledger keeps whole seconds.
  const auto listed_second = listed.mtime ? std::chrono::floor<std::chrono::seconds>(*listed.mtime)
                                          : std::chrono::system_clock::time_point::min();
  if (*remembered.mtime <= listed_second) return;
  listed.size = remembered.size;
  listed.mtime = remembered.mtime;
}

bool by_name(const FileInfo& a, const FileInfo& b) { return a.name < b.name; }

}  // namespace

bool MetadataEntry::unbury(std::string_view name) {
  auto tomb = tombstones.find(name);
  if (tomb == tombstones.end()) return false;
  tombstones.erase(tomb);
  erase_name(reached, name);
  return true;
}

bool MetadataEntry::fresh(Instant now) const {
  if (!listing || outdated) return false;
  if (fetched && now - *fetched < fresh_for) return true;
  return dropped && now - *dropped < fresh_for;
}

void MetadataEntry::expire(Instant now) {
  ++generation;  // wraps, as unsigned arithmetic does
  if (listing) fetched = now - fresh_for;
  // A local delete keeps the listing in use only until something says it is
  // out of date: left standing, or stamped again by a later delete, it would
  // hide a folder just made or renamed, an upload just settled or a change
  // on the server for 5 s after every delete, and for good under a steady
  // stream of them.
  dropped.reset();
  outdated = true;
}

Listings::Listings(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

Listings::Reading::~Reading() {
  if (listings_) listings_->finish(dir_, since_);
}

Listings::Reading Listings::reading(const RelPath& dir, std::optional<std::uint64_t> since) {
  std::lock_guard lock(mutex_);
  const std::uint64_t generation = map_[dir].generation;
  const std::uint64_t at = since ? std::min(*since, generation) : generation;
  watched_[dir].since.insert(at);
  return Reading(this, dir, at);
}

void Listings::finish(const RelPath& dir, std::uint64_t since) {
  std::lock_guard lock(mutex_);
  auto it = watched_.find(dir);
  if (it == watched_.end()) return;
  Watched& watched = it->second;
  if (auto at = watched.since.find(since); at != watched.since.end()) watched.since.erase(at);
  if (watched.since.empty()) {
    watched_.erase(it);
    return;
  }
  // Every answer still to come is asked at the oldest reading's generation
  // or later: what changed by then is in it.
  const std::uint64_t oldest = *watched.since.begin();
  std::erase_if(watched.changes, [&](const auto& change) { return change.second.first <= oldest; });
}

void Listings::changed(const RelPath& dir, std::string_view name, std::uint64_t generation, Change::Kind kind) {
  auto it = watched_.find(dir);
  if (it == watched_.end()) return;
  it->second.changes.insert_or_assign(std::string(name), std::pair{generation, kind});
}

std::vector<Change> Listings::changed_after(const RelPath& dir, std::uint64_t as_of) const {
  std::vector<Change> out;
  std::lock_guard lock(mutex_);
  auto it = watched_.find(dir);
  if (it == watched_.end()) return out;
  auto entry = map_.find(dir);
  for (const auto& [name, change] : it->second.changes) {
    if (change.first <= as_of) continue;
    const bool buried = entry != map_.end() && entry->second.tombstones.contains(name);
    out.push_back(Change{name, buried ? Change::Kind::gone : change.second});
  }
  return out;
}

void Listings::invalidate(const RelPath& dir) {
  const Instant t = now();
  std::lock_guard lock(mutex_);
  if (auto it = map_.find(dir); it != map_.end()) it->second.expire(t);
}

void Listings::drop(const RelPath& dir, std::string_view name, bool is_dir) {
  if (!korvel_core::remote::names::is_safe(name)) return;
  const Instant t = now();
  std::lock_guard lock(mutex_);
  MetadataEntry& entry = map_[dir];
  ++entry.generation;
  entry.tombstones.insert_or_assign(std::string(name), is_dir);
  erase_name(entry.made, name);
  changed(dir, name, entry.generation, Change::Kind::gone);
  if (entry.listing) entry.listing->erase(name);
  for (RelPath p = dir;; p = p.parent_or_root()) {
    if (auto it = map_.find(p); it != map_.end()) it->second.dropped = t;
    if (p.is_root()) break;
  }
}

void Listings::created(const RelPath& path) {
  const Instant t = now();
  std::lock_guard lock(mutex_);
  auto it = map_.find(path.parent_or_root());
  if (it == map_.end()) return;
  if (it->second.unbury(path.name())) it->second.expire(t);
}

void Listings::made(const RelPath& path) {
  if (path.is_root() || !korvel_core::remote::names::is_safe(path.name())) return;
  const Instant t = now();
  std::lock_guard lock(mutex_);
  MetadataEntry& entry = map_[path.parent_or_root()];
  entry.unbury(path.name());
  entry.made.emplace(path.name());
  entry.expire(t);
  changed(path.parent_or_root(), path.name(), entry.generation, Change::Kind::folder);
}

void Listings::moved(const RelPath& from, const RelPath& to) {
  if (from.is_root() || to.is_root() || from == to) return;
  const Instant t = now();
  std::lock_guard lock(mutex_);
  // Gathered first and placed after, so no entry is both read and written
  // in one pass, whichever of the two names lies below the other.
  std::vector<std::pair<RelPath, MetadataEntry>> carried;
  for (auto& [dir, entry] : map_) {
    const bool source = dir.is_within(from);
    if (!source && !dir.is_within(to)) continue;
    MetadataEntry left;
    left.generation = entry.generation;
    left.expire(t);
    MetadataEntry was = std::exchange(entry, std::move(left));
    if (source) carried.emplace_back(dir.rebased(from, to), std::move(was));
  }
  for (auto& [dir, was] : carried) {
    MetadataEntry& entry = map_[dir];
    was.generation = entry.generation;
    entry = std::move(was);
    entry.expire(t);
  }
}

void Listings::settled(const RelPath& path) {
  const Instant t = now();
  std::lock_guard lock(mutex_);
  auto it = map_.find(path.parent_or_root());
  if (it == map_.end()) return;
  MetadataEntry& entry = it->second;
  entry.unbury(path.name());
  entry.expire(t);
  changed(path.parent_or_root(), path.name(), entry.generation, Change::Kind::file);
}

void Listings::reached(const RelPath& path) {
  const Instant t = now();
  std::lock_guard lock(mutex_);
  auto it = map_.find(path.parent_or_root());
  if (it == map_.end()) return;
  MetadataEntry& entry = it->second;
  // A name moved away has no tombstone of a local delete; it gets one now,
  // as a listing under way may still show it. A folder's flag only makes
  // a new folder of the name wait for the removal, which has happened.
  entry.tombstones.try_emplace(std::string(path.name()), false);
  entry.reached.emplace(path.name());
  erase_name(entry.made, path.name());
  if (entry.listing) entry.listing->erase(path.name());
  entry.expire(t);
  changed(path.parent_or_root(), path.name(), entry.generation, Change::Kind::gone);
}

void Listings::invalidate_where(const std::function<bool(const RelPath&)>& affected) {
  const Instant t = now();
  std::lock_guard lock(mutex_);
  for (auto& [dir, entry] : map_) {
    if (affected(dir)) entry.expire(t);
  }
}

void Listings::clear() {
  const Instant t = now();
  std::lock_guard lock(mutex_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (!watched_.contains(it->first)) {
      it = map_.erase(it);
      continue;
    }
    MetadataEntry left;
    left.generation = it->second.generation;
    left.expire(t);
    it->second = std::move(left);
    ++it;
  }
  for (auto& [dir, watched] : watched_) watched.changes.clear();
}

std::uint64_t Listings::generation(const RelPath& dir) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(dir);
  return it == map_.end() ? 0 : it->second.generation;
}

std::optional<std::optional<FileInfo>> Listings::fresh_child(const RelPath& dir, std::string_view name,
                                                              std::uint64_t* as_of) const {
  const Instant t = now();
  std::lock_guard lock(mutex_);
  auto it = map_.find(dir);
  if (it == map_.end() || !it->second.fresh(t)) return std::nullopt;
  if (as_of) *as_of = it->second.generation;
  const auto& listing = *it->second.listing;
  return std::optional<std::optional<FileInfo>>(listing.find(name));
}

Snapshot Listings::begin(const RelPath& dir) {
  const Instant t = now();
  std::lock_guard lock(mutex_);
  const MetadataEntry& entry = map_[dir];
  Snapshot snap;
  snap.generation = entry.generation;
  snap.listed = entry.listing.has_value();
  if (entry.fresh(t)) snap.fresh = entry.listing->infos();
  return snap;
}

Stored Listings::store(const RelPath& dir, std::uint64_t generation, std::vector<FileInfo> fetched) {
  // A name that could climb out of the folder, alias another path or not
  // be a file name at all never enters the cache, nor does a name twice,
  // whoever produced the listing.
  fetched = korvel_core::remote::names::children(std::move(fetched), dir.as_dir());
  std::sort(fetched.begin(), fetched.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  const Instant t = now();

  std::lock_guard lock(mutex_);
  MetadataEntry& entry = map_[dir];
  const bool unchanged = entry.generation == generation;
  if (unchanged) {
    // A tombstone whose name the server no longer lists has done its work:
    // the deletion has reached the server. So has one whose removal the
    // server took before this fetch began (the generation says so): a name
    // it lists now is a new file.
    std::erase_if(entry.tombstones, [&](const auto& tomb) {
      return !listed(fetched, tomb.first) || entry.reached.contains(tomb.first);
    });
    entry.reached.clear();
    entry.made.clear();
  }
  if (!entry.tombstones.empty()) {
    std::erase_if(fetched, [&](const FileInfo& f) { return entry.tombstones.contains(f.name); });
  }
  Stored out;
  out.stored = unchanged;
  if (unchanged) {
    // The old listing goes first, so the two are never held at once.
    entry.listing.reset();
    entry.listing.emplace(fetched);
    entry.fetched = t;
    entry.outdated = false;
  }
  out.listing = std::move(fetched);
  return out;
}

std::optional<MetadataEntry> Listings::entry(const RelPath& dir) const {
  std::lock_guard lock(mutex_);
  if (auto it = map_.find(dir); it != map_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::vector<FileInfo>> Listings::stored(const RelPath& dir) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(dir);
  if (it == map_.end() || !it->second.listing) return std::nullopt;
  return it->second.listing->infos();
}

std::optional<std::optional<FileInfo>> Listings::stored_child(const RelPath& dir, std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(dir);
  if (it == map_.end() || !it->second.listing) return std::nullopt;
  return std::optional<std::optional<FileInfo>>(it->second.listing->find(name));
}

std::vector<FileInfo> Listings::known(const RelPath& dir, std::vector<FileInfo> remembered) const {
  std::vector<FileInfo> out;
  MetadataEntry::Tombstones tombstones;
  std::set<std::string, std::less<>> made;
  {
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(dir); it != map_.end()) {
      if (it->second.listing) out = it->second.listing->infos();
      tombstones = it->second.tombstones;
      made = it->second.made;
    }
  }
  // Not under the lock: the ledger's part may be long. `out` is in name
  // order, as stored.
  const std::size_t stored = out.size();
  auto in_stored = [&](std::string_view name) {
    auto it = std::lower_bound(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(stored), name,
                               [](const FileInfo& f, std::string_view n) { return std::string_view(f.name) < n; });
    return it != out.begin() + static_cast<std::ptrdiff_t>(stored) && it->name == name ? &*it : nullptr;
  };
  for (auto& r : remembered) {
    if (tombstones.contains(r.name)) continue;
    if (FileInfo* listed_as = in_stored(r.name)) {
      take_newer(*listed_as, r);
      continue;
    }
    erase_name(made, r.name);
    out.push_back(std::move(r));
  }
  for (const auto& name : made)
    if (!tombstones.contains(name) && !in_stored(name)) out.push_back(folder_named(name));
  if (out.size() == stored) return out;
  // The ledger may remember one name both as a file and as a folder: the
  // file, which it gives first, stays.
  std::stable_sort(out.begin(), out.end(), by_name);
  out.erase(std::unique(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name == b.name; }),
            out.end());
  return out;
}

std::optional<FileInfo> Listings::known_child(const RelPath& dir, std::string_view name,
                                              std::optional<FileInfo> remembered) const {
  std::optional<FileInfo> listed_as;
  bool made = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(dir); it != map_.end()) {
      if (it->second.tombstones.contains(name)) return std::nullopt;
      if (it->second.listing) listed_as = it->second.listing->find(name);
      made = it->second.made.contains(name);
    }
  }
  if (listed_as) {
    if (remembered) take_newer(*listed_as, *remembered);
    return listed_as;
  }
  if (remembered) return remembered;
  if (made) return folder_named(name);
  return std::nullopt;
}

bool Listings::has_listing(const RelPath& dir) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(dir);
  return it != map_.end() && it->second.listing.has_value();
}

std::optional<bool> Listings::tombstone(const RelPath& dir, std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(dir);
  if (it == map_.end()) return std::nullopt;
  auto tomb = it->second.tombstones.find(name);
  if (tomb == it->second.tombstones.end()) return std::nullopt;
  return tomb->second;
}

std::size_t Listings::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace korvel_linux::adapter
