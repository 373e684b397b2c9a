// The room kept beside the ledger for its writes on a full disk.

#include "engine/ledger/reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"

namespace korvel_core::engine::ledger {

namespace {
constexpr std::string_view log_target = "korvel_core::engine::ledger";
}  // namespace

Reserve::Reserve(std::filesystem::path file) : file_(std::move(file)) {
  std::lock_guard g(mutex_);
  take();
}

bool Reserve::take() {
  Fd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return false;
  // Blocks the file system really hands out: a sparse file would give back
  // nothing when it goes.
  if (const int err = ::posix_fallocate(fd.get(), 0, size); err != 0) {
    fd = Fd();
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    return false;
  }
  held_ = true;
  return true;
}

bool Reserve::release() {
  std::lock_guard g(mutex_);
  if (!held_) return false;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  held_ = false;
  if (ec) return false;
  KLOG_WARN("the ledger's disk is full: giving up the room kept for the journal");
  return true;
}

void Reserve::restore() {
  std::lock_guard g(mutex_);
  if (held_ || !take()) return;
  KLOG_INFO("the ledger's disk has room again: the room for the journal is kept anew");
}

}  // namespace korvel_core::engine::ledger
