/*
 * Starts an in-process test server over the temporary folder's "server" folder and a client of it,
 * then builds the adapter on demand over the "data" folder, using the fixture's runtime and, when
 * set, a manual clock. Teardown watches the engine through a weak pointer, so waiting for it to
 * end does not keep it alive.
 */
#include "support/adapter_fixture.hpp"

#include <stdexcept>

#include "engine/scheduler/work.hpp"
#include "support/client_of.hpp"
#include "support/eventually.hpp"

namespace korvel_test {

AdapterFixture::AdapterFixture() {
  std::filesystem::create_directories(dir / "server");
  QuorvantaServer::Options options;
  options.root = dir / "server";
  server = std::make_unique<QuorvantaServer>(options);
  remote = client_of(*server);
}

AdapterFixture::~AdapterFixture() {
  // With no adapter the weak pointer is empty and counts as expired at once.
  std::weak_ptr<korvel_core::engine::Engine> engine = adapter ? adapter->engine() : nullptr;
  adapter.reset();
  // Tasks still talking to the server hold the engine until their request
  // ends; stopping the server ends them.
  if (!eventually([&] { return engine.expired(); }, std::chrono::seconds(10))) {
    // Only after the ten-second wait fails: stopping the client and server ends the requests still
    // holding the engine, then the engine is waited on again with the default limit.
    remote.reset();
    server.reset();
    EXPECT_TRUE(eventually([&] { return engine.expired(); })) << "the engine did not end";
  }
  // Reset in the body, so they are gone before the runtime member is destroyed.
  remote.reset();
  server.reset();
}

korvel_core::Expected<std::shared_ptr<korvel_linux::adapter::Adapter>, korvel_core::IoError> AdapterFixture::open() {
  korvel_core::engine::Options options;
  if (manual) options.clock = manual;
  auto made = korvel_linux::adapter::Adapter::make(rt.handle(), remote, data_path(), std::move(options));
  // A failed build leaves any earlier adapter in place.
  if (made) adapter = *made;
  return made;
}

korvel_linux::adapter::Adapter& AdapterFixture::start() {
  auto made = open();
  if (!made) throw std::runtime_error("cannot build the adapter: " + made.error().to_string());
  return **made;
}

void AdapterFixture::stop() {
  std::weak_ptr<korvel_core::engine::Engine> engine = adapter ? adapter->engine() : nullptr;
  adapter.reset();
  EXPECT_TRUE(eventually([&] { return engine.expired(); })) << "the engine did not end";
}

void AdapterFixture::advance(std::chrono::milliseconds by) {
  if (manual) manual->advance(by);
  // Without an adapter only the clock moves.
  if (adapter) adapter->engine()->scheduler().kick();
}

void AdapterFixture::put(const std::string& rel, const std::string& content) {
  auto p = server_path(rel);
  std::filesystem::create_directories(p.parent_path());
  write_file(p, content);
}

std::size_t AdapterFixture::requests(const std::string& method, const std::string& path) const {
  std::size_t n = 0;
  // Each match adds one through the bool's conversion.
  for (const auto& r : server->requests()) n += r.method == method && r.path == path;
  return n;
}

}  // namespace korvel_test
