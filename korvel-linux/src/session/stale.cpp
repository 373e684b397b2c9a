// Finding, cutting off and detaching the mount of an instance that died.

#include "korvel_linux/session/stale.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "korvel_core/log.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/session/mount_table.hpp"

namespace korvel_linux::session {
namespace {

constexpr std::string_view log_target = "korvel_linux::session";

namespace fs = std::filesystem;

// How long a mount's server may take to answer before the mount counts as
// dead.
constexpr std::chrono::seconds probe_limit{3};

// Where the FUSE control file system lists every connection by number.
const fs::path connections = "/sys/fs/fuse/connections";

bool ours(const MountEntry& e) {
  return e.source == "quorvanta" && (e.type == "fuse" || e.type.starts_with("fuse."));
}

// A statfs of the mount point, which no kernel cache answers: it always
// goes to the file system's server. Run on a thread of its own, since a
// connection that nobody serves keeps the caller waiting until it is
// aborted; the thread then ends by itself.
class Probe {
 public:
  explicit Probe(const fs::path& point) : shared_(std::make_shared<Shared>()) {
    std::thread([shared = shared_, point] {
      struct statfs st {};
      const int answer = ::statfs(point.c_str(), &st) == 0 ? 0 : errno;
      std::lock_guard lock(shared->mutex);
      shared->answer = answer;
      shared->answered.notify_all();
    }).detach();
  }

  // The errno of the statfs (0: it succeeded), or nothing when it has not
  // come back within `limit`.
  std::optional<int> answer(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->answered.wait_for(lock, limit, [&] { return shared_->answer.has_value(); });
    return shared_->answer;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<int> answer;
  };
  std::shared_ptr<Shared> shared_;
};

bool control_mounted() {
  const auto stack = mounts_at(connections);
  return std::any_of(stack.begin(), stack.end(), [](const MountEntry& e) { return e.type == "fusectl"; });
}

// Ends the connection as the kernel does when its server closes the device:
// every request waiting in it fails, and nothing waits on it again. The
// control file system is mounted where the system has not done so.
void abort_connection(const MountEntry& e) {
  if (!control_mounted() &&
      ::mount("fusectl", connections.c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    KLOG_WARN("cannot mount the FUSE control file system at {}: {}", connections.string(),
              std::system_category().message(errno));
    return;
  }
  // The connection's number is the device number in the kernel's own
  // encoding; FUSE's major number is 0, so it is the minor.
  const auto number = (static_cast<unsigned long>(e.major) << 20) | e.minor;
  const fs::path file = connections / std::to_string(number) / "abort";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const bool done = fd >= 0 && ::write(fd, "1", 1) == 1;
  const int code = errno;
  if (fd >= 0) ::close(fd);
  if (!done) KLOG_WARN("cannot abort the connection of {}: {}", e.point, std::system_category().message(code));
}

void detach(const fs::path& point) {
  if (fusermount("-uz", point) != 0) ::umount2(point.c_str(), MNT_DETACH);
}

}  // namespace

void detach_stale(const fs::path& mountpoint) {
  const fs::path point = table_spelling(mountpoint);
  // A stale mount may sit on another: a start that missed the first one
  // mounted over it.
  for (int layer = 0; layer < 8; ++layer) {
    const auto top = top_mount(point);
    if (!top || !ours(*top)) return;
    Probe probe(point);
    auto answer = probe.answer(probe_limit);
    if (answer && *answer != ENOTCONN) return;
    KLOG_WARN("stale mount at {}, detaching", mountpoint.string());
    if (!answer) {
      abort_connection(*top);
      // The probe leaves the connection once the abort has failed it, so
      // the detached mount is not kept alive by it.
      (void)probe.answer(probe_limit);
    }
    detach(point);
    if (const auto now = top_mount(point); now && now->id == top->id) return;
  }
}

}  // namespace korvel_linux::session
