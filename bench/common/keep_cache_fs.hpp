#pragma once
// The smallest FUSE file system a warm re-read can be measured on: one file,
// served from a local file's descriptor, whose every open keeps the
// kernel's pages and whose attributes stay cached for an hour. A warm
// re-read through it never reaches this process, so its time is what the
// kernel itself takes to serve a FUSE file's cached pages: the floor for
// any FUSE mount's re-read on this machine.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 34
#endif
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace korvel_bench {

class KeepCacheFs {
 public:
  // Serves `source` as `mnt`/`name`; `ok()` tells whether it is mounted.
  KeepCacheFs(const std::filesystem::path& source, const std::filesystem::path& mnt, std::string name)
      : name_(std::move(name)), fd_(::open(source.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    static const fuse_lowlevel_ops ops = [] {
      fuse_lowlevel_ops o{};
      o.init = &KeepCacheFs::init;
      o.lookup = &KeepCacheFs::lookup;
      o.getattr = &KeepCacheFs::getattr;
      o.open = &KeepCacheFs::open;
      o.read = &KeepCacheFs::read;
      return o;
    }();
    char program[] = "keep-cache-fs";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    session_ = fuse_session_new(&args, &ops, sizeof ops, this);
    // The library may have copied the arguments while parsing them.
    fuse_opt_free_args(&args);
    if (!session_) return;
    if (fuse_session_mount(session_, mnt.c_str()) != 0) {
      fuse_session_destroy(session_);
      session_ = nullptr;
      return;
    }
    // One thread is enough: only the first read of the file reaches it.
    loop_ = std::thread([s = session_] { fuse_session_loop(s); });
  }
  ~KeepCacheFs() {
    if (session_) {
      // The unmount wakes the loop out of its read of the device.
      fuse_session_exit(session_);
      fuse_session_unmount(session_);
      if (loop_.joinable()) loop_.join();
      fuse_session_destroy(session_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  KeepCacheFs(const KeepCacheFs&) = delete;
  KeepCacheFs& operator=(const KeepCacheFs&) = delete;

  bool ok() const { return session_ != nullptr; }

 private:
  static constexpr fuse_ino_t file_ino = 2;
  static constexpr double ttl = 3600;

  static KeepCacheFs& self(fuse_req_t req) { return *static_cast<KeepCacheFs*>(fuse_req_userdata(req)); }

  bool stat_of(fuse_ino_t ino, struct stat& st) const {
    st = {};
    if (ino == FUSE_ROOT_ID) {
      st.st_ino = ino;
      st.st_mode = S_IFDIR | 0755;
      st.st_nlink = 2;
      return true;
    }
    if (ino != file_ino || ::fstat(fd_, &st) != 0) return false;
    st.st_ino = ino;
    return true;
  }

  // As the mount asks of the kernel: read replies spliced from the file.
  static void init(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    conn->want &= ~FUSE_CAP_SPLICE_MOVE;
  }
  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& fs = self(req);
    fuse_entry_param e{};
    if (parent != FUSE_ROOT_ID || fs.name_ != name || !fs.stat_of(file_ino, e.attr)) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    e.ino = file_ino;
    e.attr_timeout = ttl;
    e.entry_timeout = ttl;
    fuse_reply_entry(req, &e);
  }
  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st {};
    if (!self(req).stat_of(ino, st)) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    fuse_reply_attr(req, &st, ttl);
  }
  static void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
  }
  static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    buf.buf[0].fd = self(req).fd_;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, static_cast<fuse_buf_copy_flags>(0));
  }

  std::string name_;
  int fd_ = -1;
  fuse_session* session_ = nullptr;
  std::thread loop_;
};

}  // namespace korvel_bench
