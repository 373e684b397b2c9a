/*
 * Keeps per-path coordination state: one shared async mutex per path, readers with the part keys
 * they use, and per-path freeze counts, so overlapping freezes nest until each one is thawed.
 */
#include "engine/gates/gates.hpp"

#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/download.hpp"

namespace korvel_core::engine::gates {

Gate gate(GateMap& map, const RelPath& path) {
  std::lock_guard g(map.mutex);
  // Each lookup first drops entries held only by the map (use count below 2), so a gate a caller
  // still holds is never dropped.
  std::erase_if(map.gates, [](const auto& entry) { return entry.second.use_count() < 2; });
  auto [it, inserted] = map.gates.try_emplace(path);
  if (inserted) it->second = std::make_shared<async::mutex::AsyncMutex>();
  return it->second;
}

std::vector<Gate> gates_in_use(GateMap& map, const RelPath& path, bool subtree) {
  std::lock_guard g(map.mutex);
  std::vector<Gate> out;
  for (const auto& [p, gate] : map.gates)
    if (p == path || (subtree && p.is_descendant_of(path))) out.push_back(gate);
  return out;
}

void detach(Readers& readers, const RelPath& rel) {
  std::shared_ptr<download::Reader> reader;
  std::lock_guard g(readers.mutex);
  auto it = readers.map.find(rel);
  if (it == readers.map.end()) return;
  reader = std::move(it->second);
  readers.map.erase(it);
  reader->detach();
}

// Normalizes and strips trailing slashes so one path has one key: "a/./b/" becomes "a/b", while a
// lone "/" stays.
std::string part_key(const std::filesystem::path& path) {
  std::string s = path.lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool spared(const Readers& readers, const std::filesystem::path& path, bool folder) {
  const std::string key = part_key(path);
  if (!folder) return readers.parts.contains(key);
  // Only keys strictly under the folder count: the first key at or after "a/b/" is tested for that
  // prefix, so "a/bc" does not match.
  const std::string prefix = key == "/" ? key : key + "/";
  auto it = readers.parts.lower_bound(prefix);
  return it != readers.parts.end() && it->compare(0, prefix.size(), prefix) == 0;
}

Frozen FrozenSet::freeze(std::vector<RelPath> paths) {
  {
    std::lock_guard g(mutex_);
    // A path frozen twice needs two thaws before it is free again.
    for (const auto& p : paths) ++paths_[p];
  }
  return Frozen(std::move(paths), *this);
}

bool FrozenSet::is_frozen(const RelPath& path) const {
  std::lock_guard g(mutex_);
  // A freeze on a folder also holds everything under it.
  for (const auto& [p, count] : paths_)
    if (p == path || path.is_descendant_of(p)) return true;
  return false;
}

std::vector<RelPath> FrozenSet::paths() const {
  std::lock_guard g(mutex_);
  std::vector<RelPath> out;
  for (const auto& [p, count] : paths_) out.push_back(p);
  return out;
}

void FrozenSet::thaw(const std::vector<RelPath>& paths) {
  std::lock_guard g(mutex_);
  for (const auto& p : paths)
    if (auto it = paths_.find(p); it != paths_.end() && --it->second == 0) paths_.erase(it);
}

}  // namespace korvel_core::engine::gates
