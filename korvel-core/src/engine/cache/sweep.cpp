// The pin sweep.

#include "engine/cache/sweep.hpp"

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "engine/async_names.hpp"
#include "engine/gates/gates.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/async/task.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::cache";

// The downloads each engine's sweeps started and are waiting for, so that
// unpinning cancels those and never a download an application asked for or
// joined. A claim holds its reader, so no other reader can take its address
// while the claim is registered.
struct Claims {
  std::mutex mutex;
  std::map<const Engine*, std::map<download::Reader*, RelPath>> owned;
};

Claims& claims() {
  static Claims c;
  return c;
}

class Claim {
 public:
  Claim(const Engine& engine, std::shared_ptr<download::Reader> reader, RelPath path)
      : engine_(&engine), reader_(std::move(reader)) {
    std::lock_guard g(claims().mutex);
    claims().owned[engine_].emplace(reader_.get(), std::move(path));
  }
  ~Claim() {
    std::lock_guard g(claims().mutex);
    auto it = claims().owned.find(engine_);
    if (it == claims().owned.end()) return;
    it->second.erase(reader_.get());
    if (it->second.empty()) claims().owned.erase(it);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  const Engine* engine_;
  std::shared_ptr<download::Reader> reader_;
};

// The reader of the running download of `rel`, when there is one.
std::shared_ptr<download::Reader> running(Engine& engine, const RelPath& rel) {
  auto& readers = engine.transfers().readers;
  std::lock_guard g(readers.mutex);
  auto it = readers.map.find(rel);
  return it == readers.map.end() ? nullptr : it->second;
}

}  // namespace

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

void cancel_own_downloads(const Engine& engine, const RelPath& rel) {
  std::lock_guard g(claims().mutex);
  auto it = claims().owned.find(&engine);
  if (it == claims().owned.end()) return;
  for (auto& [reader, path] : it->second)
    if (rel.is_root() || path == rel || path.is_descendant_of(rel)) reader->cancel = true;
}

bool disown(const Engine& engine, const download::Reader& reader) {
  std::lock_guard g(claims().mutex);
  if (auto it = claims().owned.find(&engine); it != claims().owned.end()) {
    it->second.erase(const_cast<download::Reader*>(&reader));
    if (it->second.empty()) claims().owned.erase(it);
  }
  return !reader.cancel.load();
}

runtime::Task<bool> hydrate_pinned_file(std::shared_ptr<Engine> engine, RelPath path,
                                        std::optional<Observation> seen) {
  cache::Cache cache(engine);
  if (!cache.pinned(path)) co_return false;
  std::shared_ptr<download::Reader> reader;
  std::optional<Claim> claim;
  {
    // The claim is made before the gate is let go: an application coming
    // for the same file next finds it and takes the download over.
    auto gate = engine->transfers().hydrate_gate(path);
    // A free gate is taken on the spot: a wait is resumed through the
    // executor, a hand-off per file the sweep has no need of.
    auto held = gate->try_lock();
    if (!held) held = co_await gate->async_lock(boost::asio::use_awaitable);
    const auto before = running(*engine, path);
    auto fetch = download::fetch_start(engine, path, seen, std::nullopt);
    auto started = co_await std::move(fetch);
    if (!started) {
      KLOG_DEBUG("pin {}: {}", path, started.error());
      co_return false;
    }
    reader = std::move(*started);
    if (reader && reader != before) claim.emplace(*engine, reader, path);
  }
  if (!reader) {
    // No download needed: the copy is current, or its newest content is
    // local and counts when it is there.
    std::error_code ec;
    co_return std::filesystem::is_regular_file(engine->local().cache_root() / path.str(), ec);
  }
  auto done = co_await reader->done();
  if (done) co_return true;
  KLOG_DEBUG("pin {}: {}", path, done.error());
  co_return false;
}

namespace {

// The stale files of one pinned tree, shared by the lanes that fetch them.
struct Lanes {
  std::vector<std::pair<RelPath, Observation>> stale;
  std::atomic<std::size_t> next{0};
  std::atomic<std::int32_t> fetched{0};
};

runtime::Task<bool> lane(std::shared_ptr<Engine> engine, std::shared_ptr<Lanes> work) {
  for (;;) {
    const std::size_t i = work->next.fetch_add(1);
    if (i >= work->stale.size()) co_return true;
    const auto& [path, seen] = work->stale[i];
    auto fetch = hydrate_pinned_file(engine, path, seen);
    if (co_await std::move(fetch)) work->fetched.fetch_add(1);
  }
}

}  // namespace

runtime::Task<void> hydrate_subtree(std::shared_ptr<Engine> engine, RelPath pin) {
  cache::Cache cache(engine);
  view::View view(engine);
  std::vector<RelPath> stack{pin};
  std::int32_t total = 0;
  std::vector<std::pair<RelPath, Observation>> stale;

  while (!stack.empty()) {
    RelPath folder = std::move(stack.back());
    stack.pop_back();
    if (!cache.pinned(folder)) break;  // unpinned meanwhile: fetch what was found
    auto ls = engine->remote()->ls(folder.as_dir());
    auto listing = co_await std::move(ls);
    if (!listing) {
      if (folder == pin) {
        // Not a folder: the pin is one file, asked of the server afresh.
        auto hydrate = hydrate_pinned_file(engine, pin, std::nullopt);
        co_await std::move(hydrate);
        co_return;
      }
      KLOG_DEBUG("pin {}: {}", folder, listing.error());
      continue;
    }
    view.note(folder, *listing);
    for (const auto& entry : *listing) {
      if (!remote::names::is_child(entry.name)) continue;
      RelPath child = folder.join(entry.name);
      if (child.parent_or_root() != folder) continue;
      if (entry.is_dir) {
        stack.push_back(std::move(child));
        continue;
      }
      ++total;
      auto seen = Observation::of(entry);
      if (!view.current(child, seen)) stale.emplace_back(std::move(child), seen);
    }
  }

  // At most `parallel` downloads of this tree at once, started in list
  // order: each lane takes the next stale file as soon as its last one is
  // done, with no hand-off through this task in between.
  auto work = std::make_shared<Lanes>();
  work->stale = std::move(stale);
  auto bell = std::make_shared<async::notify::Notify>();
  async::task::TaskSet<bool> lanes(engine->runtime(), bell);
  for (std::uint64_t id = 0; id < parallel && id < work->stale.size(); ++id) lanes.spawn(id, lane(engine, work));
  while (!lanes.empty()) co_await lanes.next();
  KLOG_INFO("pin {}: {} of {} fetched", pin, work->fetched.load(), total);
}

}  // namespace sweep
}  // namespace korvel_core::engine
