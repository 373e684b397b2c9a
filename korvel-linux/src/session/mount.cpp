// Mounting a MountFs, serving its requests, and taking the mount down again.

#include "korvel_linux/session/mount.hpp"

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount_table.hpp"
#include "korvel_linux/wire/pool.hpp"
#include "korvel_linux/wire/request_buffers.hpp"

extern char** environ;

namespace korvel_linux::session {
namespace {

constexpr std::string_view log_target = "korvel_linux::session";

// A write of this many bytes or more: the loop does not watch for the next
// request after it.
constexpr std::size_t long_write = 256 * 1024;

using korvel_core::IoError;
using korvel_core::unexpected;

// Kernel notices through the running session; only the notifier's thread
// calls them.
class SessionKernel final : public wire::Kernel {
 public:
  explicit SessionKernel(fuse_session* session) : session_(session) {}
  int inval_inode(std::uint64_t ino) override { return fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0); }
  // A dropped entry is gone even while it is a process's working folder,
  // which then cannot say where it is; an expired one is looked up again
  // and kept when the answer is the same node. A kernel that does not know
  // the expiry-only notice treats it as a plain one; a library that refuses
  // it for such a kernel gets the plain one from here on.
  int expire_entry(std::uint64_t parent, std::string_view name) override {
    if (expire_only_) {
      const int rc =
          fuse_lowlevel_notify_expire_entry(session_, parent, name.data(), name.size(), FUSE_LL_EXPIRE_ONLY);
      if (rc != -ENOSYS) return rc;
      expire_only_ = false;
      KLOG_WARN("the kernel cannot expire an entry without dropping it: a folder changed on the server "
                "is lost to the processes working in it");
    }
    return fuse_lowlevel_notify_inval_entry(session_, parent, name.data(), name.size());
  }

 private:
  fuse_session* session_;
  bool expire_only_ = true;
};

// Puts in place of the device descriptor `fd` one that polls as ended: the
// write end of a pipe whose read end is closed. The device itself is closed
// by the swap, which ends the connection as the session's destruction would.
bool stand_in_ended(int fd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ::close(ends[0]);
  const bool swapped = ::dup3(ends[1], fd, O_CLOEXEC) == fd;
  ::close(ends[1]);
  return swapped;
}

}  // namespace

int fusermount(std::string_view flags, const std::filesystem::path& mountpoint) {
  std::string program = "fusermount3";
  std::string flag(flags);
  std::string dashes = "--";
  std::string point = mountpoint.string();
  std::vector<char*> argv{program.data(), flag.data(), dashes.data(), point.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

korvel_core::Expected<std::unique_ptr<Mount>, IoError> Mount::start(wire::MountFs fs,
                                                                     const std::filesystem::path& mountpoint) {
  auto mount = std::make_unique<Mount>(Private{}, std::move(fs), mountpoint);
  std::string program = "korvel";
  std::string dash_o = "-o";
  std::string options = "fsname=quorvanta,default_permissions";
  char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  const auto& ops = wire::MountFs::operations();
  mount->session_ = fuse_session_new(&args, &ops, sizeof(ops), &mount->fs_);
  fuse_opt_free_args(&args);
  // Nothing was mounted: the object goes without touching the mount point.
  auto fail = [&](int code, std::string text) {
    if (mount->session_) fuse_session_destroy(mount->session_);
    mount->session_ = nullptr;
    mount->torn_down_ = true;
    mount->fs_.pool()->stop();
    return unexpected(IoError::with_text(code, std::move(text)));
  };
  if (!mount->session_) return fail(EIO, "fuse session could not be created");
  errno = 0;
  if (fuse_session_mount(mount->session_, mountpoint.c_str()) != 0) {
    return fail(errno > 0 ? errno : EIO, "mount at " + mountpoint.string() + " failed");
  }
  // The connection's number is its device number in the kernel's encoding
  // (FUSE's major number is 0, so it is the minor).
  if (const auto top = top_mount(table_spelling(mountpoint)); top && top->type.starts_with("fuse"))
    mount->guard_ = Guard::start(::getpid(), (static_cast<unsigned long>(top->major) << 20) | top->minor);
  if (!mount->guard_) KLOG_WARN("mount at {}: no guard, a kill may leave it hanging", mountpoint.string());
  mount->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  mount->notifier_ =
      std::make_shared<wire::Notifier>(std::make_unique<SessionKernel>(mount->session_), mount->fs_.wire()->in_flight());
  // The kernel drops what it holds of a file whose cache copy a download
  // replaces.
  if (const auto& engine = mount->fs_.wire()->adapter()->engine()) {
    engine->on_landed([wire = std::weak_ptr(mount->fs_.wire()),
                       notifier = std::weak_ptr(mount->notifier_)](const korvel_core::path::RelPath& path) {
      auto w = wire.lock();
      auto n = notifier.lock();
      if (w && n) wire::MountFs::landed(*w, *n, path);
    });
  }
  // Attributes only: no page is touched, so the kernel never waits on a
  // request of ours, and a request's own handler may send it.
  mount->fs_.wire()->on_stale_attributes([session = mount->session_](std::uint64_t ino) {
    if (int rc = fuse_lowlevel_notify_inval_inode(session, ino, -1, 0); rc < 0 && rc != -ENOENT)
      KLOG_DEBUG("invalidate attributes of {}: {}", ino, std::error_code(-rc, std::generic_category()).message());
  });
  // An entry notice may wait for a folder lock a request holds: it goes
  // through the notifier, which waits for such requests' answers.
  mount->fs_.wire()->on_stale_entry(
      [notifier = std::weak_ptr(mount->notifier_)](std::uint64_t parent, std::string name) {
        if (auto n = notifier.lock()) n->post(wire::Invalidations{{}, {{parent, std::move(name)}}});
      });
  mount->fs_.wire()->on_stale_inode([notifier = std::weak_ptr(mount->notifier_)](std::uint64_t ino) {
    if (auto n = notifier.lock()) n->post(wire::Invalidations{{ino}, {}});
  });
  Mount* raw = mount.get();
  mount->thread_ = std::thread([raw] { raw->loop(); });
  return mount;
}

Mount::Mount(Private, wire::MountFs fs, std::filesystem::path mountpoint)
    : fs_(std::move(fs)), mountpoint_(std::move(mountpoint)) {}

Mount::~Mount() {
  auto done = unmount();
  if (!done) KLOG_WARN("unmount: {}", done.error());
}

// Reads the next request from the device into `into` (`request_buffer_size`
// bytes): its length, 0 once the connection has ended, or -errno. The
// device is read here rather than by the FUSE library so that every request
// lands in a buffer of the mount's own, which a write can keep.
ssize_t Mount::receive(int fd, std::uint8_t* into) {
  for (;;) {
    const ssize_t n = ::read(fd, into, wire::request_buffer_size);
    if (n >= 0) return n < static_cast<ssize_t>(sizeof(fuse_in_header)) ? -EIO : n;
    const int err = errno;
    // The request was interrupted before it was read: safe to read again.
    if (err == ENOENT) continue;
    if (err == ENODEV) {
      fuse_session_exit(session_);
      return 0;
    }
    return -err;
  }
}

void Mount::loop() {
  wire::RequestBuffers buffers;
  int fd = fuse_session_fd(session_);
  // The device is read without blocking: after a request the loop looks
  // for the next one for a short while before it sleeps in poll. A
  // sequential read sends its next request as soon as the last is answered,
  // and finding it with the loop awake spares the wake-up, which costs tens
  // of microseconds on a virtual machine.
  const int flags = ::fcntl(fd, F_GETFL);
  const bool nonblocking = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  auto watch_until = std::chrono::steady_clock::time_point::min();
  std::chrono::steady_clock::time_point last_request{};
  while (!fuse_session_exited(session_)) {
    if (!nonblocking || std::chrono::steady_clock::now() >= watch_until) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (wake_fd_ >= 0 && fds[1].revents) break;
    }
    fuse_buf buf{};
    buf.mem = buffers.next();
    const ssize_t res = receive(fd, static_cast<std::uint8_t*>(buf.mem));
    if (res == -EAGAIN) {
      std::this_thread::yield();
      continue;
    }
    if (res == -EINTR) continue;
    if (res <= 0) break;  // 0: the kernel ended the connection (unmounted)
    buf.size = static_cast<std::size_t>(res);
    const std::size_t kept = buffers.serve([&] { fuse_session_process_buf(session_, &buf); });
    // Only during a streak of requests: an occasional one is not followed
    // by a watch that would find nothing. Nor is a large write: copying it
    // into the cache takes a pool thread longer than a watch lasts, and its
    // writer sends nothing more until it is answered.
    const auto now = std::chrono::steady_clock::now();
    if (kept >= long_write)
      watch_until = std::chrono::steady_clock::time_point::min();
    else if (now - last_request < wire::streak_gap)
      watch_until = now + wire::watch_for;
    last_request = now;
  }
  ended_.store(true);
}

korvel_core::Expected<void, IoError> Mount::unmount() {
  if (torn_down_) return {};
  // The loop keeps serving while the unmount runs: a session told to exit
  // reads the next request and drops it unanswered, and that request could
  // come from the unmount itself.
  const bool asked = !ended();
  bool busy = asked && fusermount("-u", mountpoint_) != 0 && !ended();
  teardown(busy);
  if (busy && listed_in_mount_table(mountpoint_)) {
    return unexpected(IoError::with_text(EBUSY, "could not unmount " + mountpoint_.string()));
  }
  return {};
}

void Mount::join() {
  if (torn_down_) return;
  if (thread_.joinable()) thread_.join();
  teardown(false);
}

void Mount::teardown(bool detach) {
  if (torn_down_) return;
  torn_down_ = true;
  fuse_session_exit(session_);
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // Requests already handed to the pool answer before the session goes.
  fs_.pool()->stop();
  if (notifier_) {
    if (const auto& engine = fs_.wire()->adapter()->engine()) engine->on_landed(nullptr);
    notifier_->stop();
  }
  if (session_) {
    // The library's own unmount closes the device first, which ends the
    // connection (whoever is still inside gets ENOTCONN), then detaches the
    // mount lazily: what an unmount of ours that could not be done needs.
    // It is also the only place that frees the mount point's name the
    // library kept. Once the mount is gone (by our unmount, or from outside)
    // the device is swapped for a stand-in that polls as ended, and the
    // library's unmount then only frees the name: the kernel may take long
    // to end the connection under load, and unmounting the mount point once
    // more could take down a mount made there since.
    if (detach || stand_in_ended(fuse_session_fd(session_))) fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  guard_.reset();
}

bool listed_in_mount_table(const std::filesystem::path& point) { return !mounts_at(point).empty(); }

}  // namespace korvel_linux::session
