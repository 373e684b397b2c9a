// A real mount over the test server, taken down whatever the test did.

#include "support/mount_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "engine/scheduler/work.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "support/client_of.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace korvel_test {

Ran run_program(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
  Ran ran;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string cwd_text = cwd ? cwd->string() : std::string();
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    ran.out = "cannot run " + argv[0];
    return ran;
  }
  ran.out = korvel_core::read_all(pipe_fds[0]).value_or(std::string());
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

bool is_mounted(const std::filesystem::path& point) { return korvel_linux::session::listed_in_mount_table(point); }

MountFixture::MountFixture() {
  mnt = dir / "mnt";
  std::filesystem::create_directories(mnt);
  std::filesystem::create_directories(dir / "server");
  std::filesystem::create_directories(dir / "data");
  QuorvantaServer::Options options;
  options.root = dir / "server";
  server = std::make_unique<QuorvantaServer>(options);
  remote = client_of(*server);
}

MountFixture::~MountFixture() {
  stop();
  remote.reset();
  server.reset();
}

void MountFixture::stop() {
  watch.reset();
  if (session) {
    auto done = session->unmount();
    EXPECT_TRUE(done) << "unmount: " << (done ? std::string() : done.error().to_string());
    session.reset();
  }
  // Whatever the session left behind goes too, so no test leaves a mount.
  if (is_mounted(mnt)) {
    ADD_FAILURE() << "the mount outlived its session";
    ::umount2(mnt.c_str(), MNT_DETACH);
  }
  wire.reset();  // it holds the adapter too
  if (adapter) {
    std::weak_ptr<korvel_core::engine::Engine> engine = adapter->engine();
    auto status = adapter->engine()->scheduler().status();
    adapter.reset();
    EXPECT_TRUE(eventually([&] { return engine.expired() && status.sender_gone(); })) << "the engine did not end";
  }
}

void MountFixture::mount(bool follow, std::shared_ptr<const korvel_core::async::clock::Clock> clock) {
  korvel_core::engine::Options options;
  if (clock) options.clock = std::move(clock);
  if (rename_flush_limit) options.rename_flush_limit = *rename_flush_limit;
  auto made = korvel_linux::adapter::Adapter::make(rt.handle(), remote, dir / "data", std::move(options));
  ASSERT_TRUE(made) << made.error().to_string();
  adapter = *made;
  korvel_linux::wire::MountFs fs(adapter);
  wire = fs.wire();
  auto started = korvel_linux::session::Mount::start(fs, mnt);
  ASSERT_TRUE(started) << started.error().to_string();
  session = std::move(*started);
  if (follow) watch.emplace(fs.watch(session->notifier()));
}

korvel_core::Expected<void, korvel_core::IoError> MountFixture::unmount() {
  watch.reset();
  auto done = session->unmount();
  return done;
}

void MountFixture::remount(bool follow) {
  stop();
  mount(follow);
}

void MountFixture::put(const std::string& rel, const std::string& content) {
  const auto p = served(rel);
  // The first missing folder on the way stands for everything made in it.
  auto made = p;
  for (auto up = p.parent_path(); !std::filesystem::exists(up); up = up.parent_path()) made = up;
  // Reported on the change stream before this returns: the server's folder
  // watch would report it a moment later, and a mount that had read the
  // file by then would take the report for another client's change of it.
  server->edit({made}, [&] {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
  });
}

bool MountFixture::served_as(const std::string& rel, const std::string& content) {
  return eventually([&] {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(served(rel), ec)) return false;
    return read_file(served(rel)) == content;
  });
}

void MountFixture::settle() {
  const auto& engine = adapter->engine();
  ASSERT_TRUE(engine->block_on(engine->scheduler().flush(std::chrono::seconds(60))));
  // The flush waits for the journal only: a download that ended just before
  // (a read through the mount) keeps the status busy until the scheduler
  // has heard of its end.
  EXPECT_TRUE(eventually([&] {
    return engine->scheduler().status().get() == korvel_core::engine::scheduler::UploadStatus::Idle;
  })) << "the journal did not drain: " << engine->stall_report();
}

}  // namespace korvel_test
