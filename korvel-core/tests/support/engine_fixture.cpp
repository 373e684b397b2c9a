/*
 * Spins up an engine per test over a temporary store, a manual clock and, unless spin_real is
 * used, scripted task bodies. Each spin keeps the store's call log and the engine in fields that
 * advance and the destructor then use.
 */
#include "support/engine_fixture.hpp"

#include "support/eventually.hpp"

namespace korvel_test {

std::shared_ptr<engine::Engine> EngineFixture::spin() { return spin(std::make_unique<TempStore>(dir.path())); }

std::shared_ptr<engine::Engine> EngineFixture::spin(std::unique_ptr<TempStore> store) {
  return spin(std::move(store), nullptr);
}

std::shared_ptr<engine::Engine> EngineFixture::spin(std::unique_ptr<TempStore> store,
                                                    std::shared_ptr<const korvel_core::remote::Remote> remote) {
  // Read before the store is moved into the engine below, after which `store` no longer holds it.
  calls = store->calls();
  engine::Options options;
  options.clock = clock;
  options.work = std::make_unique<ScriptedWork>(script);
  engine = engine::Engine::spin_up(rt.handle(), std::move(remote), std::move(store), std::move(options));
  return engine;
}

std::shared_ptr<engine::Engine> EngineFixture::spin_real(std::unique_ptr<TempStore> store,
                                                         std::shared_ptr<const korvel_core::remote::Remote> remote) {
  calls = store->calls();
  engine::Options options;
  options.clock = clock;
  engine = engine::Engine::spin_up(rt.handle(), std::move(remote), std::move(store), std::move(options));
  return engine;
}

void EngineFixture::advance(std::chrono::milliseconds by) {
  clock->advance(by);
  // Before any spin there is no engine, so only the clock moves.
  if (engine) engine->scheduler().kick();
}

EngineFixture::~EngineFixture() {
  if (!engine) return;
  // The status handle is taken first because the engine is dropped next; it later reports when the
  // scheduler's sender is gone.
  auto status = engine->scheduler().status();
  engine.reset();
  script->abandon();
  EXPECT_TRUE(eventually([&] { return status.sender_gone(); })) << "the scheduler did not end";
}

}  // namespace korvel_test
