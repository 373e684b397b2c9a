// The engine's own task bodies, as the scheduler reaches them through
// `work::Work`. The bodies themselves live with their modules: the replay
// in play.cpp, the download task in download.cpp, the pin sweep in sweep.cpp.

#include "engine/scheduler/work.hpp"

#include "engine/async_names.hpp"
#include "engine/play/play.hpp"
#include "korvel_core/engine/engine.hpp"

namespace korvel_core::engine {
namespace {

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

}  // namespace korvel_core::engine
