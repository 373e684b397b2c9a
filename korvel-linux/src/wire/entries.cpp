// The mount's handlers for names, attributes and folders.

#include <linux/fs.h>  // RENAME_NOREPLACE, RENAME_EXCHANGE
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "handlers.hpp"
#include "versions.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/wire/attributes.hpp"
#include "korvel_linux/wire/request_buffers.hpp"

namespace korvel_linux::wire::handlers {
namespace {

constexpr std::string_view log_target = "korvel_linux::wire";

using adapter::fs::Fs;

Fs fs_of(Wire& wire) { return Fs(wire.adapter()); }

fuse_entry_param entry_of(std::uint64_t ino, const struct stat& st) {
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = 0;
  e.attr = st;
  e.attr_timeout = attr_ttl;
  e.entry_timeout = attr_ttl;
  return e;
}

// The kernel's "no such name", cached for no time at all.
fuse_entry_param negative_entry(const Wire& wire) {
  fuse_entry_param e{};
  e.attr.st_mode = S_IFREG | 0644;
  e.attr.st_nlink = 1;
  e.attr.st_uid = wire.uid();
  e.attr.st_gid = wire.gid();
  e.attr.st_blksize = 4096;
  return e;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Answers the attributes of the number's path, or of its open file when the
// number lost its path; the reply's number is the one asked about.
void answer_attr(Wire& wire, Reply& reply, std::uint64_t ino, const RelPath& path) {
  auto attr = fs_of(wire).attr(path);
  if (!attr || !*attr) return reply.err(ENOENT);
  reply.attr(attributes(wire.ino(path), **attr, wire.uid(), wire.gid()), attr_ttl);
  (void)ino;
}

// Answers the attributes of the version a number without a path keeps:
// what the handles open on it opened (the request's own first, when it
// names one; the kernel names none for an fstat), with no link left.
void answer_kept(Wire& wire, Reply& reply, std::uint64_t ino, std::uint64_t fh) {
  std::vector<std::uint64_t> fhs;
  if (fh) fhs.push_back(fh);
  for (auto held : wire.handles_of(ino)) fhs.push_back(held);
  std::optional<adapter::fs::Attr> attr;
  for (auto held : fhs) {
    auto kept = fs_of(wire).kept_attr(held);
    if (!kept) continue;
    attr = *kept;
    break;
  }
  if (!attr) return reply.err(ESTALE);
  auto answer = attributes(ino, *attr, wire.uid(), wire.gid());
  answer.st_nlink = 0;
  reply.attr(answer, attr_ttl);
}

}  // namespace

void init(void*, fuse_conn_info* conn) {
  // A ">" must not download first: keep the truncation inside the open.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Writes go through at once, so every one is journaled as it happens.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Read replies from a cache copy are spliced from its descriptor: the
  // bytes go from the copy's pages to the kernel without a copy through
  // user space. Not SPLICE_MOVE: that would take the pages out of the
  // copy's own cache.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  conn->want &= ~FUSE_CAP_SPLICE_MOVE;
  // Writes as large as the request loop's buffers take.
  conn->max_write = static_cast<unsigned>(max_write);
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded("lookup", [&] {
    Reply reply(req, {parent});
    auto& wire = *mount_of(req).wire();
    auto path = wire.named(parent, name, ENOENT);
    if (!path) return reply.err(path.error());
    go(std::move(reply), [parent, name = std::string(name), path = std::move(*path)](Wire& wire,
                                                                                       Reply& reply) mutable {
      // The kernel renames a folder without locking the folders beneath it,
      // so a lookup there can name the old path and answer after the rename:
      // its entry, positive or negative, would then stand under the new name
      // for a path the server no longer has. Moved meanwhile, the entry is
      // weighed again where it is now.
      constexpr int attempts = 3;
      for (int attempt = 1;; ++attempt) {
        auto attr = fs_of(wire).attr(path);
        // Only a name the server does not have is absent; a listing that
        // failed must not let a create replace what may be there.
        if (!attr && attr.error().kind() != korvel_core::IoError::Kind::NotFound)
          return reply.err(errno_of(attr.error()));
        const bool found = attr && *attr;
        // A number whose open files keep a version the path no longer
        // holds leaves it first: the entry then gets a new one.
        if (auto known = wire.known(path)) left_by_path(wire, *known, path);
        // The number is bound only while the entry is still `path`.
        if (found) {
          if (auto ino = wire.lookup_in(parent, name, path))
            return reply.entry(entry_of(*ino, attributes(*ino, **attr, wire.uid(), wire.gid())));
        }
        auto now = wire.named(parent, name, ENOENT);
        if (!now) return reply.err(now.error());
        if (!found && *now == path) return reply.entry(negative_entry(wire));
        if (attempt == attempts) return reply.err(ENOENT);
        path = std::move(*now);
      }
    });
  });
}

void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  guarded("forget", [&] {
    Reply reply(req, {});
    mount_of(req).wire()->forget(ino, nlookup);
    reply.none();
  });
}

void forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  guarded("forget", [&] {
    Reply reply(req, {});
    auto& wire = *mount_of(req).wire();
    for (size_t i = 0; i < count; ++i) wire.forget(forgets[i].ino, forgets[i].nlookup);
    reply.none();
  });
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded("getattr", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto path = wire.path(ino);
    const std::uint64_t fh = fi ? fi->fh : 0;
    if (!path) {
      if (!wire.orphaned(ino)) return reply.err(ENOENT);
      // A file renamed over or removed while open: what it opened tells.
      return go(std::move(reply), [ino, fh](Wire& wire, Reply& reply) { answer_kept(wire, reply, ino, fh); });
    }
    go(std::move(reply), [ino, fh, path = std::move(*path)](Wire& wire, Reply& reply) {
      auto attr = fs_of(wire).attr(path);
      // Looked at after the attributes: a version that came meanwhile is
      // seen here, and the inode's readers keep theirs.
      if (left_by_path(wire, ino, path)) return answer_kept(wire, reply, ino, fh);
      if (!attr || !*attr) return reply.err(ENOENT);
      reply.attr(attributes(wire.ino(path), **attr, wire.uid(), wire.gid()), attr_ttl);
    });
  });
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  guarded("setattr", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto path = wire.path(ino);
    if (!path) return reply.err(wire.orphaned(ino) ? ESTALE : ENOENT);
    std::optional<std::uint64_t> size;
    if (to_set & FUSE_SET_ATTR_SIZE) size = static_cast<std::uint64_t>(attr->st_size);
    const std::uint64_t fh = fi ? fi->fh : 0;
    go(std::move(reply), [ino, size, fh](Wire& wire, Reply& reply) {
      // Named again here: a folder renamed since the request came moved it.
      auto acting = wire.renames().act([&] { return inode_path(wire, ino); });
      if (!acting.paths) return reply.err(acting.paths.error());
      const RelPath& path = acting.paths->front();
      if (size) {
        KLOG_DEBUG("truncate path={} size={}", path, *size);
        auto done = fs_of(wire).truncate(path, *size, fh);
        if (!done) return reply.err(errno_of(done.error()));
      }
      answer_attr(wire, reply, ino, path);
    });
  });
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  guarded("mkdir", [&] {
    Reply reply(req, {parent});
    auto path = mount_of(req).wire()->named(parent, name, EINVAL);
    if (!path) return reply.err(path.error());
    go(std::move(reply), [parent, name = std::string(name)](Wire& wire, Reply& reply) {
      auto acting = wire.renames().act([&] { return entry_path(wire, parent, name, EINVAL); });
      if (!acting.paths) return reply.err(acting.paths.error());
      const RelPath& path = acting.paths->front();
      KLOG_DEBUG("mkdir path={}", path);
      auto fs = fs_of(wire);
      auto made = fs.mkdir(path);
      if (!made) return reply.err(errno_of(made.error()));
      // The server made it: a listing that does not show it yet (one the
      // server is slow to give, served stale meanwhile) cannot undo that.
      auto attr = fs.attr(path);
      const adapter::fs::Attr folder = attr && *attr && (*attr)->dir
                                           ? **attr
                                           : adapter::fs::Attr{0, true, std::chrono::system_clock::now()};
      auto ino = wire.lookup(path);
      reply.entry(entry_of(ino, attributes(ino, folder, wire.uid(), wire.gid())));
    });
  });
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded("unlink", [&] {
    Reply reply(req, {parent});
    auto& wire = *mount_of(req).wire();
    auto path = wire.named(parent, name, ENOENT);
    if (!path) return reply.err(path.error());
    // The kernel locks the entry it removes as well.
    reply.holds(wire.known(*path).value_or(0));
    go(std::move(reply), [parent, name = std::string(name)](Wire& wire, Reply& reply) {
      // The name is taken as a rename takes its names: the kernel does not
      // keep an open that empties the file (nor the write-back of a mapping
      // of it) from running beside the removal, and such an edit, named
      // before the removal and journaled after it, would bring the file back
      // and turn its removal into an upload. So the removal waits for edits
      // already at work on the name, and later ones find its number without
      // a path.
      auto acting = wire.renames().move([&] { return entry_path(wire, parent, name, ENOENT); });
      if (!acting.paths) return reply.err(acting.paths.error());
      const RelPath& path = acting.paths->front();
      KLOG_DEBUG("rm path={} by=#{}", path, reply.ctx()->pid);
      auto done = fs_of(wire).delete_(path, false);
      if (!done) return reply.err(errno_of(done.error()));
      // The number stays with whoever still has the file open; the name is free.
      wire.orphan(path);
      reply.ok();
    });
  });
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded("rmdir", [&] {
    Reply reply(req, {parent});
    auto& wire = *mount_of(req).wire();
    auto path = wire.named(parent, name, ENOENT);
    if (!path) return reply.err(path.error());
    // The kernel locks the entry it removes as well.
    reply.holds(wire.known(*path).value_or(0));
    go(std::move(reply), [parent, name = std::string(name)](Wire& wire, Reply& reply) {
      auto acting = wire.renames().act([&] { return entry_path(wire, parent, name, ENOENT); });
      if (!acting.paths) return reply.err(acting.paths.error());
      const RelPath& path = acting.paths->front();
      KLOG_DEBUG("rmdir path={} by=#{}", path, reply.ctx()->pid);
      auto done = fs_of(wire).rmdir(path);
      if (!done) return reply.err(errno_of(done.error()));
      wire.orphan(path);
      reply.ok();
    });
  });
}

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
            unsigned int flags) {
  guarded("rename", [&] {
    Reply reply(req, {parent, newparent});
    auto& wire = *mount_of(req).wire();
    auto from = wire.named(parent, name, ENOENT);
    if (!from) return reply.err(from.error());
    auto to = wire.named(newparent, newname, ENOENT);
    if (!to) return reply.err(to.error());
    // The kernel locks the moved entry and the one it replaces as well.
    reply.holds(wire.known(*from).value_or(0));
    reply.holds(wire.known(*to).value_or(0));
    // An exchange cannot be done as two renames without a window where one
    // name is missing; callers fall back to their own ways on EINVAL.
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return reply.err(EINVAL);
    bool noreplace = flags & RENAME_NOREPLACE;
    go(std::move(reply), [parent, name = std::string(name), newparent, newname = std::string(newname), noreplace](
                             Wire& wire, Reply& reply) {
      // Both names again, once no request acts at or below them, and held
      // until the inode table has the new ones.
      auto moving = wire.renames().move([&]() -> Renames::Paths {
        auto from = wire.named(parent, name, ENOENT);
        if (!from) return korvel_core::unexpected(from.error());
        auto to = wire.named(newparent, newname, ENOENT);
        if (!to) return korvel_core::unexpected(to.error());
        return std::vector<RelPath>{std::move(*from), std::move(*to)};
      });
      if (!moving.paths) return reply.err(moving.paths.error());
      const RelPath& from = (*moving.paths)[0];
      const RelPath& to = (*moving.paths)[1];
      KLOG_DEBUG("mv from={} to={} by=#{}", from, to, reply.ctx()->pid);
      auto fs = fs_of(wire);
      if (noreplace) {
        auto there = fs.attr(to);
        if (!there) return reply.err(errno_of(there.error()));
        if (*there) return reply.err(EEXIST);
      }
      auto done = fs.rename(from, to);
      if (!done) return reply.err(errno_of(done.error()));
      wire.remap(from, to);
      reply.ok();
    });
  });
}

void link(fuse_req_t req, fuse_ino_t, fuse_ino_t newparent, const char*) {
  guarded("link", [&] { Reply(req, {newparent}).err(EPERM); });
}

void symlink(fuse_req_t req, const char*, fuse_ino_t parent, const char*) {
  guarded("symlink", [&] { Reply(req, {parent}).err(EPERM); });
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded("opendir", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto path = wire.path(ino);
    if (!path) return reply.err(wire.orphaned(ino) ? ESTALE : ENOENT);
    fuse_file_info info = *fi;
    go(std::move(reply), [ino, info, path = std::move(*path)](Wire& wire, Reply& reply) mutable {
      if (korvel_core::log::enabled(korvel_core::log::Level::Debug, log_target)) {
        auto pid = reply.ctx()->pid;
        KLOG_DEBUG("ls path={} by={}#{}", path, command_of(pid), pid);
      }
      auto listing = fs_of(wire).ls(path);
      if (!listing) return reply.err(errno_of(listing.error()));
      info.fh = wire.store_dir(wire.snapshot(ino, path, *listing));
      auto handle = info.fh;
      if (!reply.open(info)) wire.release_dir(handle);
    });
  });
}

void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  guarded("readdir", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    std::vector<char> buf(size);
    size_t used = 0;
    bool found = wire.with_dir(fi->fh, [&](const DirSnapshot& entries) {
      for (size_t i = off < 0 ? 0 : static_cast<size_t>(off); i < entries.size(); ++i) {
        const DirEntry entry = entries[i];
        struct stat st {};
        st.st_ino = entry.ino;
        st.st_mode = entry.dir ? S_IFDIR : S_IFREG;
        // The name's NUL byte follows it in the snapshot.
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entry.name.data(), &st,
                                        static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
      }
    });
    if (!found) return reply.err(EBADF);
    reply.buf(buf.data(), used);
  });
}

void releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded("releasedir", [&] {
    Reply reply(req, {ino});
    mount_of(req).wire()->release_dir(fi->fh);
    reply.ok();
  });
}

void statfs(fuse_req_t req, fuse_ino_t) {
  guarded("statfs", [&] {
    Reply reply(req, {});
    struct statvfs st {};
    st.f_bsize = 512;
    st.f_frsize = 0;
    st.f_namemax = name_max;
    reply.statfs(st);
  });
}

}  // namespace korvel_linux::wire::handlers
