#pragma once
// Private to the mount's handlers: the reply guard, the hand-off to the work
// pool, and the handler declarations the operations table collects.

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvel_core/log.hpp"
#include "korvel_linux/wire/in_flight.hpp"
#include "korvel_linux/wire/mount_fs.hpp"

namespace korvel_linux::wire::handlers {

inline MountFs& mount_of(fuse_req_t req) { return *static_cast<MountFs*>(fuse_req_userdata(req)); }

// One kernel request's answer. Each answer method sends it and empties the
// guard; a guard still holding the request when it goes answers EIO, so a
// path that forgets to answer, or leaves by an exception, still answers.
//
// Until the answer is written the request is in the mount's in-flight table
// with the inodes the kernel keeps locked for it (`held`: the folder an
// entry request names a child of, or the inode an inode request is about;
// 0 for none), so no kernel notice waits on a lock only this answer frees.
class Reply {
 public:
  Reply(fuse_req_t req, std::initializer_list<std::uint64_t> held)
      : req_(req), ticket_(mount_of(req).wire()->in_flight()->enter(held)) {}
  Reply(Reply&& other) noexcept : req_(std::exchange(other.req_, nullptr)), ticket_(std::move(other.ticket_)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (req_) fuse_reply_err(req_, EIO);
  }

  fuse_req_t req() const { return req_; }
  const fuse_ctx* ctx() const { return fuse_req_ctx(req_); }
  // The request holds one more inode, found once its names were resolved.
  void holds(std::uint64_t ino) { ticket_.add(ino); }

  void err(int e) { send([&](fuse_req_t r) { return fuse_reply_err(r, e); }); }
  void ok() { send([](fuse_req_t r) { return fuse_reply_err(r, 0); }); }
  void none() {
    send([](fuse_req_t r) {
      fuse_reply_none(r);
      return 0;
    });
  }
  void entry(const fuse_entry_param& e) { send([&](fuse_req_t r) { return fuse_reply_entry(r, &e); }); }
  void attr(const struct stat& st, double ttl) { send([&](fuse_req_t r) { return fuse_reply_attr(r, &st, ttl); }); }
  void buf(const void* data, std::size_t size) {
    send([&](fuse_req_t r) { return fuse_reply_buf(r, static_cast<const char*>(data), size); });
  }
  // Up to `size` bytes of the open file `fd` from `off` (fewer at its end).
  // The FUSE library splices them from the descriptor into the device where
  // the kernel allows, with no copy through a buffer of ours; otherwise it
  // reads them into its own buffer. FD_RETRY: after a splice that moved
  // only part of the range the library splices again for the rest, instead
  // of fetching the rest with a read into a buffer of its own.
  void data(int fd, std::size_t size, off_t off) {
    fuse_bufvec vec = FUSE_BUFVEC_INIT(size);
    vec.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    vec.buf[0].fd = fd;
    vec.buf[0].pos = off;
    send([&](fuse_req_t r) { return fuse_reply_data(r, &vec, static_cast<fuse_buf_copy_flags>(0)); });
  }
  void write(std::size_t count) { send([&](fuse_req_t r) { return fuse_reply_write(r, count); }); }
  void statfs(const struct statvfs& st) { send([&](fuse_req_t r) { return fuse_reply_statfs(r, &st); }); }
  void xattr(std::size_t size) { send([&](fuse_req_t r) { return fuse_reply_xattr(r, size); }); }
  // False when the kernel did not take the answer (the request was
  // interrupted): the caller then releases what it opened.
  bool open(const fuse_file_info& fi) {
    return send([&](fuse_req_t r) { return fuse_reply_open(r, &fi); }) == 0;
  }
  bool create(const fuse_entry_param& e, const fuse_file_info& fi) {
    return send([&](fuse_req_t r) { return fuse_reply_create(r, &e, &fi); }) == 0;
  }

 private:
  // Writes the answer, then leaves the in-flight table: the kernel frees
  // the request's locks only once it has the answer.
  template <typename F>
  int send(F answer) {
    const int rc = answer(std::exchange(req_, nullptr));
    ticket_.release();
    return rc;
  }

  fuse_req_t req_;
  InFlight::Ticket ticket_;
};

// Hands `work(Wire&, Reply&)` to the mount's pool with its own reference to
// the Wire. Work the pool refuses (it is stopping) answers EIO at once.
template <typename F>
void go(Reply reply, F work) {
  auto& fs = mount_of(reply.req());
  auto wire = fs.wire();
  fs.pool()->post([wire = std::move(wire), reply = std::move(reply), work = std::move(work)]() mutable {
    work(*wire, reply);
  });
}

// A request's paths as its thread names them (Renames): the inode's path,
// or the entry `name` of the folder numbered `dir`.
inline Renames::Paths inode_path(const Wire& wire, std::uint64_t ino) {
  auto path = wire.path(ino);
  if (!path) return korvel_core::unexpected(wire.orphaned(ino) ? ESTALE : ENOENT);
  return std::vector<RelPath>{std::move(*path)};
}
inline Renames::Paths entry_path(const Wire& wire, std::uint64_t dir, const std::string& name, int otherwise) {
  auto path = wire.named(dir, name, otherwise);
  if (!path) return korvel_core::unexpected(path.error());
  return std::vector<RelPath>{std::move(*path)};
}

// Runs a handler body so that nothing thrown reaches the FUSE library: the
// reply guards inside answer EIO while unwinding.
template <typename F>
void guarded(const char* what, F body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    korvel_core::log::emit(korvel_core::log::Level::Error, "korvel_linux::wire", __LINE__, "{} failed: {}", what,
                           e.what());
  } catch (...) {
    korvel_core::log::emit(korvel_core::log::Level::Error, "korvel_linux::wire", __LINE__,
                           "{} failed: unknown exception", what);
  }
}

// Entries, attributes and folders.
void init(void* userdata, fuse_conn_info* conn);
void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);
void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
            unsigned int flags);
void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);
void symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void statfs(fuse_req_t req, fuse_ino_t ino);

// Files.
void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi);
void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

// Extended attributes.
void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags);
void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);

}  // namespace korvel_linux::wire::handlers
