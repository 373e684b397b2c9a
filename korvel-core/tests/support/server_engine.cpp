/*
 * Starts a test server rooted in the fixture folder's "server" subfolder, connects a client to it,
 * and tears the engine, client and server down in that order. put writes into the server's folder,
 * and cache writes into the engine's "cache" folder.
 */
#include "support/server_engine.hpp"

#include <filesystem>

#include "support/client_of.hpp"
#include "support/eventually.hpp"

namespace korvel_test {

ServerEngineFixture::ServerEngineFixture() {
  std::filesystem::create_directories(dir / "server");
  QuorvantaServer::Options options;
  options.root = dir / "server";
  server = std::make_unique<QuorvantaServer>(options);
  remote = client_of(*server);
}

ServerEngineFixture::~ServerEngineFixture() {
  if (engine) {
    // The status handle is taken before the engine is dropped; abandon then fails any parked task
    // bodies so the scheduler can end, and eventually waits for its sender to go.
    auto status = engine->scheduler().status();
    engine.reset();
    script->abandon();
    EXPECT_TRUE(eventually([&] { return status.sender_gone(); })) << "the scheduler did not end";
  }
  remote.reset();
  server.reset();
}

std::shared_ptr<engine::Engine> ServerEngineFixture::spin_served() {
  return spin(std::make_unique<TempStore>(dir.path()), remote);
}

std::shared_ptr<engine::Engine> ServerEngineFixture::spin_served_real() {
  return spin_real(std::make_unique<TempStore>(dir.path()), remote);
}

void ServerEngineFixture::put(const std::string& rel, const std::string& content) {
  auto p = dir / "server" / rel;
  std::filesystem::create_directories(p.parent_path());
  write_file(p, content);
}

void ServerEngineFixture::cache(const std::string& rel, const std::string& content) {
  auto p = dir / "cache" / rel;
  std::filesystem::create_directories(p.parent_path());
  write_file(p, content);
}

}  // namespace korvel_test
