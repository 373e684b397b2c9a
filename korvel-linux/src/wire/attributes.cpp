// The attribute record and the errno rule of the mount.

#include "korvel_linux/wire/attributes.hpp"

#include <cerrno>
#include <chrono>

namespace korvel_linux::wire {

namespace {

timespec to_timespec(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, not truncation, keeps tv_nsec within 0..999999999 for times before the epoch: -1.5 s
  // gives tv_sec -2 and tv_nsec 500000000.
  auto secs = floor<seconds>(ns);
  timespec out{};
  out.tv_sec = static_cast<time_t>(secs.count());
  out.tv_nsec = static_cast<long>((ns - secs).count());
  return out;
}

}  // namespace

struct stat attributes(std::uint64_t ino, const adapter::fs::Attr& attr, uid_t uid, gid_t gid) {
  struct stat st {};
  st.st_ino = ino;
  st.st_size = static_cast<off_t>(attr.size);
  // st_blocks counts 512-byte units rounded up, so a size of 513 gives 2.
  st.st_blocks = static_cast<blkcnt_t>((attr.size + 511) / 512);
  auto t = to_timespec(attr.modified);
  st.st_atim = t;
  st.st_mtim = t;
  st.st_ctim = t;
  // Permissions are fixed; only the folder flag chooses between them, whatever the server holds.
  st.st_mode = attr.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st.st_nlink = 1;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_rdev = 0;
  st.st_blksize = 4096;
  return st;
}

// Codes of zero or below carry no usable errno, so they answer EIO.
int errno_of(const korvel_core::IoError& error) { return error.code() > 0 ? error.code() : EIO; }

}  // namespace korvel_linux::wire
