#pragma once
// A real FUSE mount of the adapter over the in-process test server, for
// tests that drive the mount with ordinary tools and system calls. The
// mount is always taken down when the test ends, failed or not: the
// session's own unmount first, a lazy detach if anything is left.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/watch.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/wire/wire.hpp"
#include "support/quorvanta_server.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {

// What a program printed and how it ended.
struct Ran {
  int status = -1;  // exit status; -1 when it did not run or was killed
  std::string out;  // standard output and error together
};

// Runs the program (looked up on PATH) without a shell, in `cwd` when given.
Ran run_program(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd = {});

// The mount point is listed in the mount table.
bool is_mounted(const std::filesystem::path& point);

class MountFixture : public ::testing::Test {
 protected:
  MountFixture();
  ~MountFixture() override;

  // Builds the adapter over "data" and mounts it at "mnt"; with `follow`,
  // also follows the server's changes. `clock`: the engine's and the
  // listing cache's clock instead of the steady one.
  void mount(bool follow = false, std::shared_ptr<const korvel_core::async::clock::Clock> clock = nullptr);
  // The session's own unmount; the test checks its outcome.
  korvel_core::Expected<void, korvel_core::IoError> unmount();
  // Takes the mount down and waits for the adapter's engine to end, as a
  // clean stop of the program does; the data folder stays for the next
  // `mount`.
  void stop();
  // A restart over the same data folder: unmounts, drops the adapter and
  // waits for its engine and scheduler to end, then mounts anew.
  void remount(bool follow = false);

  // A file of the server's folder, written with its parent folders, as
  // another client's edit the server reports at once.
  void put(const std::string& rel, const std::string& content);
  std::filesystem::path served(const std::string& rel) const { return dir / "server" / rel; }
  std::filesystem::path at(const std::string& rel) const { return rel.empty() ? mnt : mnt / rel; }
  // Waits until the server's file holds `content` (the upload went through).
  bool served_as(const std::string& rel, const std::string& content);
  // Lets the scheduler push everything and waits until it reports idle.
  void settle();

  TempDir dir;
  std::filesystem::path mnt;
  korvel_core::async::runtime::Runtime rt{{.workers = 4, .blocking = 4}};
  std::unique_ptr<QuorvantaServer> server;
  std::shared_ptr<const korvel_core::remote::Remote> remote;
  std::shared_ptr<korvel_linux::adapter::Adapter> adapter;
  std::unique_ptr<korvel_linux::session::Mount> session;
  // The mounted file system's shared state, for tests that look into its
  // inode table.
  std::shared_ptr<korvel_linux::wire::Wire> wire;
  std::optional<korvel_core::engine::Watch> watch;
  // How long a folder rename waits for the journal of its folders at the
  // next `mount`; none: the engine's own limit.
  std::optional<std::chrono::steady_clock::duration> rename_flush_limit;
};

}  // namespace korvel_test
