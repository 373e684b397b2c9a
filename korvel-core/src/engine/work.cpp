// The engine's own task bodies, as the scheduler reaches them through
// `work::Work`.
//
// The replay of plans, the download into the cache and the pin sweep are not
// built yet. Until they are, these bodies fail the way the real ones report
// failure: a replay ends as `Failed` ("replay not available"), so its plan
// stays journaled and is retried with back-off; a download fails at once
// (its part file removed, its reader unregistered, `Failed` published); a
// sweep does nothing.

#include "korvel_core/engine/work.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"

namespace korvel_core::engine {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::download";

class EngineWork final : public work::Work {
 public:
  runtime::Task<play::Outcome> replay(std::shared_ptr<Engine> engine, Plan plan, Seq seq) override {
    return Engine::replay(std::move(engine), std::move(plan), seq);
  }
  runtime::Task<void> stream(std::shared_ptr<Engine> engine, scheduler::Stream request) override {
    return Engine::stream(std::move(engine), std::move(request));
  }
  runtime::Task<void> sweep(std::shared_ptr<Engine> engine) override { return Engine::sweep_pins(std::move(engine)); }
};

}  // namespace

std::unique_ptr<work::Work> work::engine_work() { return std::make_unique<EngineWork>(); }

runtime::Task<play::Outcome> Engine::replay(std::shared_ptr<Engine>, Plan, Seq) {
  co_return play::outcome::Failed{IoError::with_text(ENOSYS, "replay not available")};
}

runtime::Task<void> Engine::stream(std::shared_ptr<Engine> engine, scheduler::Stream request) {
  KLOG_WARN("hydrate {}: {}", request.path, "download not available");
  std::error_code ignored;
  std::filesystem::remove(request.part, ignored);
  {
    auto& readers = engine->transfers().readers;
    std::lock_guard g(readers.mutex);
    readers.map.erase(request.path);
  }
  auto bytes = request.progress.get().bytes;
  request.progress.send(download::Progress{bytes, download::status::Failed{}});
  co_return;
}

}  // namespace korvel_core::engine
