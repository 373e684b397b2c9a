// The pin sweep.

#include "korvel_core/engine/sweep.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/runtime/task.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::cache";

// The files each engine's sweeps are downloading now, so that unpinning
// cancels those and never a download an application asked for.
struct Claims {
  std::mutex mutex;
  // A multiset, because overlapping pins can have two walks download the same path at once. Each
  // Claim removes one copy, so the path stays claimed until its last download ends.
  std::map<const Engine*, std::multiset<RelPath>> paths;
};

// A function-local static shared by every engine in the process; it is built on first use, and the
// language makes that first construction thread-safe.
Claims& claims() {
  static Claims c;
  return c;
}

// Claims its path for the engine while it lives. Destruction drops one copy and erases the
// engine's entry once it is empty, so the map keeps no engines without claims.
class Claim {
 public:
  Claim(const Engine& engine, RelPath path) : engine_(&engine), path_(std::move(path)) {
    std::lock_guard g(claims().mutex);
    claims().paths[engine_].insert(path_);
  }
  ~Claim() {
    std::lock_guard g(claims().mutex);
    auto it = claims().paths.find(engine_);
    if (it == claims().paths.end()) return;
    if (auto p = it->second.find(path_); p != it->second.end()) it->second.erase(p);
    if (it->second.empty()) claims().paths.erase(it);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  const Engine* engine_;
  RelPath path_;
};

}  // namespace

// The pins are copied inside the block so the state handle is released before the first await;
// each pin's subtree is then walked in turn, not concurrently.
runtime::Task<void> Engine::sweep_pins(std::shared_ptr<Engine> engine) {
  std::vector<RelPath> pins;
  {
    auto s = engine->state();
    pins.assign(s->ledger.pins.begin(), s->ledger.pins.end());
  }
  for (auto& pin : pins) {
    auto walk = sweep::hydrate_subtree(engine, std::move(pin));
    co_await std::move(walk);
  }
}

namespace sweep {

// The multiset keeps equal paths adjacent and sorted, so comparing with the last one pushed is
// enough to drop duplicates. The root matches every claimed path.
std::vector<RelPath> downloads_at_or_under(const Engine& engine, const RelPath& rel) {
  std::vector<RelPath> out;
  std::lock_guard g(claims().mutex);
  auto it = claims().paths.find(&engine);
  if (it == claims().paths.end()) return out;
  for (const auto& p : it->second)
    if (rel.is_root() || p == rel || p.is_descendant_of(rel))
      if (out.empty() || out.back() != p) out.push_back(p);
  return out;
}

// Yields true only when the path is still pinned and its hydration succeeded. The claim is held
// across the await, so an unpin during the download can find and cancel it.
runtime::Task<bool> hydrate_pinned_file(std::shared_ptr<Engine> engine, RelPath path, Observation seen) {
  cache::Cache cache(engine);
  if (!cache.pinned(path)) co_return false;
  Claim claim(*engine, path);
  auto hydrate = cache.hydrate_observed(path, seen, std::nullopt);
  auto done = co_await std::move(hydrate);
  if (done) co_return true;
  KLOG_DEBUG("pin {}: {}", path, done.error());
  co_return false;
}

// Walks the pinned tree depth-first with an explicit stack. It collects the files the view does
// not find current, then downloads them with bounded parallelism and logs how many succeeded.
runtime::Task<void> hydrate_subtree(std::shared_ptr<Engine> engine, RelPath pin) {
  cache::Cache cache(engine);
  view::View view(engine);
  std::vector<RelPath> stack{pin};
  std::int32_t total = 0;
  std::int32_t fetched = 0;
  std::vector<std::pair<RelPath, Observation>> stale;

  while (!stack.empty()) {
    RelPath folder = std::move(stack.back());
    stack.pop_back();
    // The rest of the stack is dropped, but files already found still go through the download
    // loop, where each one checks its pin again.
    if (!cache.pinned(folder)) break;  // unpinned meanwhile: fetch what was found
    auto ls = engine->remote()->ls(folder.as_dir());
    auto listing = co_await std::move(ls);
    if (!listing) {
      if (folder == pin) {
        // Not a folder: the pin is one file, asked of the server afresh.
        auto hydrate = cache.hydrate_observed(pin, std::nullopt, std::nullopt);
        auto done = co_await std::move(hydrate);
        if (!done) KLOG_DEBUG("pin {}: {}", pin, done.error());
        co_return;
      }
      KLOG_DEBUG("pin {}: {}", folder, listing.error());
      continue;
    }
    view.note(folder, *listing);
    for (const auto& entry : *listing) {
      if (!remote::names::is_safe(entry.name)) continue;
      RelPath child = folder.join(entry.name);
      // An entry whose joined path does not sit directly in this folder is skipped.
      if (child.parent_or_root() != folder) continue;
      if (entry.is_dir) {
        stack.push_back(std::move(child));
        continue;
      }
      ++total;
      auto seen = Observation::of(entry);
      // Every safe file counts toward the total, but only those the view finds out of date are
      // queued.
      if (!view.current(child, seen)) stale.emplace_back(std::move(child), seen);
    }
  }

  // At most `parallel` downloads of this tree at once, started in list order.
  auto bell = std::make_shared<runtime::notify::Notify>();
  runtime::task::TaskSet<bool> running(engine->runtime(), bell);
  std::size_t next = 0;
  std::uint64_t id = 0;
  while (next < stale.size() || !running.empty()) {
    while (next < stale.size() && running.size() < parallel) {
      auto& [path, seen] = stale[next++];
      running.spawn(id++, hydrate_pinned_file(engine, path, seen));
    }
    auto ended = co_await running.next();
    // A task counts as fetched only when it ended with a result that is true.
    if (ended && ended->result && *ended->result) ++fetched;
  }
  KLOG_INFO("pin {}: {} of {} fetched", pin, fetched, total);
}

}  // namespace sweep
}  // namespace korvel_core::engine
