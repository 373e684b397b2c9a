#pragma once
// An adapter over a temporary data folder ("data"), talking to the
// in-process test server over another folder ("server"), on a runtime of its
// own. The fixture's end drops the adapter, waits for the engine to end, and
// stops the client and the server before the runtime goes, also when a test
// fails half-way.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "support/quorvanta_server.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {

class AdapterFixture : public ::testing::Test {
 protected:
  AdapterFixture();
  ~AdapterFixture() override;

  // Builds the adapter over the data folder (kept in `adapter`) with the
  // engine's own task bodies. Set `manual` first to drive the clock by hand.
  korvel_core::Expected<std::shared_ptr<korvel_linux::adapter::Adapter>, korvel_core::IoError> open();
  // The same, failing the test when the adapter cannot be built.
  korvel_linux::adapter::Adapter& start();
  // Drops the adapter and waits for its engine to end; the data folder stays.
  void stop();

  // The adapter's file facade.
  korvel_linux::adapter::fs::Fs fs() const { return korvel_linux::adapter::fs::Fs(adapter); }
  // Moves the manual clock on and wakes the scheduler, as time passing would.
  void advance(std::chrono::milliseconds by);

  // A file of the server's folder, written with its parent folders.
  void put(const std::string& rel, const std::string& content);
  std::filesystem::path server_path(const std::string& rel) const { return dir.path() / "server" / rel; }
  std::filesystem::path data_path() const { return dir.path() / "data"; }
  // Where the cache copy of `rel` lies.
  std::filesystem::path cache_path(const std::string& rel) const { return data_path() / "cache" / rel; }
  // The number of requests the server saw with this method for this API path
  // (such as "/api/files/ls").
  std::size_t requests(const std::string& method, const std::string& path) const;

  TempDir dir;
  korvel_core::async::runtime::Runtime rt{{.workers = 4, .blocking = 2}};
  // When set before `open`, the engine, the listing cache and the deletion
  // queue read this clock.
  std::shared_ptr<korvel_core::async::clock::ManualClock> manual;
  std::unique_ptr<QuorvantaServer> server;
  std::shared_ptr<const korvel_core::remote::Remote> remote;
  std::shared_ptr<korvel_linux::adapter::Adapter> adapter;
};

}  // namespace korvel_test
