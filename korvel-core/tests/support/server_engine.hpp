#pragma once
// An engine fixture whose engine talks to a test server over a folder of
// the fixture's temporary folder ("server"); the task bodies stay scripted.

#include <memory>

#include "korvel_core/remote/remote.hpp"
#include "support/engine_fixture.hpp"
#include "support/quorvanta_server.hpp"

namespace korvel_test {

class ServerEngineFixture : public EngineFixture {
 protected:
  ServerEngineFixture();
  // The engine and the client go before the server, so that the server
  // never waits for an idle connection of theirs to time out.
  ~ServerEngineFixture() override;

  // Starts the engine (cache in "cache", ledger "korvel.db") with the server.
  std::shared_ptr<engine::Engine> spin_served();
  // The same with the engine's own task bodies: real replays and downloads.
  std::shared_ptr<engine::Engine> spin_served_real();
  // A file of the server's folder, written with its parent folders.
  void put(const std::string& rel, const std::string& content);
  // The cache copy of `rel`, written with its parent folders.
  void cache(const std::string& rel, const std::string& content);

  std::unique_ptr<QuorvantaServer> server;
  std::shared_ptr<const korvel_core::remote::Remote> remote;
};

}  // namespace korvel_test
