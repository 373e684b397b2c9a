// The mount's handlers for file contents and open handles.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <vector>

#include "handlers.hpp"
#include "versions.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/cache.hpp"
#include "korvel_linux/adapter/file.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/wire/attributes.hpp"
#include "korvel_linux/wire/request_buffers.hpp"
#include "korvel_linux/wire/thumbnailer.hpp"

namespace korvel_linux::wire::handlers {
namespace {

constexpr std::string_view log_target = "korvel_linux::wire";

using adapter::fs::Fs;

Fs fs_of(Wire& wire) { return Fs(wire.adapter()); }

bool for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Reads and writes of a number that lost its path go to what its handle
// opened (its descriptor, or the download it opened on), never to the
// path's new owner; without either they are stale.
void orphan_read(Wire& wire, Reply& reply, std::uint64_t fh, std::size_t size, off_t off) {
  auto source = fs_of(wire).kept_source(fh, static_cast<std::uint64_t>(off), static_cast<std::uint32_t>(size));
  if (!source) return reply.err(errno_of(source.error()));
  if (source->fd < 0) return reply.buf(nullptr, 0);
  // The file stays open (held by `source`) until the reply is sent.
  reply.data(source->fd, size, off);
}

void orphan_write(Wire& wire, Reply& reply, std::uint64_t fh, std::span<const std::uint8_t> data, off_t off) {
  auto file = wire.adapter()->handles().get(fh);
  if (!file) return reply.err(ESTALE);
  auto written = file->write(data, static_cast<std::uint64_t>(off));
  if (!written) return reply.err(written.error().code());
  reply.write(*written);
}

// The settled identity of the path's cache copy, when the copy is all that
// reads of a handle opened now are served from: none while a download of
// the path runs whose part file has not yet taken the copy's place (reads
// come from that part file).
std::optional<CopyId> copy_identity(Wire& wire, const RelPath& path) {
  auto copy = wire.adapter()->tree().copy_of(path);
  if (!copy) return std::nullopt;
  auto id = settled_identity(*copy);
  if (!id) return std::nullopt;
  if (auto reader = wire.adapter()->engine()->reader(path)) {
    auto part = identity(reader->file());
    if (!part || part->dev != id->dev || part->ino != id->ino) return std::nullopt;
  }
  return id;
}

// Makes the empty file `path`, as create and mknod do, and gives its entry
// with one lookup counted, or the errno to answer.
korvel_core::Expected<fuse_entry_param, int> new_file(Wire& wire, const RelPath& path) {
  auto made = fs_of(wire).create(path);
  if (!made) return korvel_core::unexpected(errno_of(made.error()));
  auto ino = wire.lookup(path);
  // The cache copy's own time, which every later look at the file answers
  // until it is written: a program that notes it (a version control's
  // index) must find the same time again.
  adapter::fs::Attr attr{0, false, std::chrono::system_clock::now()};
  if (auto copy = wire.adapter()->tree().copy_of(path)) {
    struct ::stat st {};
    if (::stat(copy->c_str(), &st) == 0 && S_ISREG(st.st_mode)) attr = adapter::fs::file_attr(st);
  }
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = attributes(ino, attr, wire.uid(), wire.gid());
  e.attr_timeout = attr_ttl;
  e.entry_timeout = attr_ttl;
  return e;
}

// The number no longer stands for the path an open named: the path was
// removed or replaced while the open was made.
bool left_its_path(const Wire& wire, std::uint64_t ino, const RelPath& path) {
  auto now = wire.path(ino);
  return !now || *now != path;
}

// An open under way, as the inode's landings see it: registered before it
// fetches, and told once it has asked the kernel to drop what it holds of
// the inode; abandoned when it ends before that.
class Opening {
 public:
  Opening(Wire& wire, std::uint64_t ino) : wire_(wire), ino_(ino) { wire_.landings().opening(ino_); }
  ~Opening() {
    if (!told_ && wire_.landings().abandoned(ino_)) wire_.stale_inode(ino_);
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  // The kernel is told to drop the inode's attributes and pages, and reads
  // of `path` come from its running download's part file, or else its copy
  // (always while a writer has it open: reads and sizes are the copy's).
  void tell(const RelPath& path) {
    told_ = true;
    std::optional<FileSpot> file;
    std::uint64_t size = 0;
    const auto& engine = wire_.adapter()->engine();
    auto reader = korvel_core::engine::fs::Fs(engine).writing(path) ? nullptr : engine->reader(path);
    if (reader) {
      file = spot_of(identity(reader->file()));
      size = reader->seen().size;
    } else if (auto copy = wire_.adapter()->tree().copy_of(path)) {
      if (const auto id = identity(*copy)) {
        file = spot_of(id);
        size = static_cast<std::uint64_t>(id->size);
      }
    }
    wire_.landings().told(ino_, file, size);
    wire_.stale_attributes(ino_);
  }

 private:
  Wire& wire_;
  std::uint64_t ino_;
  bool told_ = false;
};

}  // namespace

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded("open", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto path = wire.path(ino);
    if (!path) return reply.err(wire.orphaned(ino) ? ESTALE : ENOENT);
    if (auto exe = executable_name(reply.ctx()->pid); exe && is_thumbnailer(*exe)) {
      if (!is_image(path->name())) {
        KLOG_DEBUG("open path={} refused: thumbnailer", *path);
        return reply.err(EACCES);
      }
      // Its reads are previews, not the file's bytes: they bypass the
      // kernel's pages of the file, and a mapping that still brings them
      // there leaves those pages of unknown origin.
      fuse_file_info info = *fi;
      info.fh = 0;
      info.direct_io = 1;
      info.keep_cache = 0;
      wire.contents().open(ino, std::nullopt);
      if (!reply.open(info)) wire.contents().release(ino);
      return;
    }
    fuse_file_info info = *fi;
    go(std::move(reply), [ino, info, path = std::move(*path)](Wire& wire, Reply& reply) mutable {
      bool writing = for_writing(info.flags);
      const bool truncating = info.flags & O_TRUNC;
      // An open that empties the file or writes to it is an edit of the
      // path its thread names (a folder renamed meanwhile moved it), held
      // against renames and removals of the name until it is answered. A
      // fetch comes first, without the hold: a removal of the name need not
      // wait for a download, which may take long.
      Renames::Hold hold;
      auto act = [&]() -> bool {
        auto acting = wire.renames().act([&] { return inode_path(wire, ino); });
        if (!acting.paths) {
          reply.err(acting.paths.error());
          return false;
        }
        path = acting.paths->front();
        hold = std::move(acting.hold);
        return true;
      };
      if (truncating && !act()) return;
      // A copy landing before this open asks the kernel to drop what it
      // holds of the inode is told by that, not by a notice of its own.
      Opening opening(wire, ino);
      auto fs = fs_of(wire);
      // Whether the cache copy was current before this open: one it
      // brings up to date (or empties) is not what the kernel's pages hold.
      bool current = false;
      // Fetches what the path needs before it is opened: false once the
      // open is answered.
      auto fetch = [&]() -> bool {
        const auto& engine = wire.adapter()->engine();
        auto remote = adapter::cache::Cache(wire.adapter()).remote(path);
        const korvel_core::engine::view::View view(engine);
        current = remote && view.current(path, *remote);
        // A download put a newer version than the listing's in place: the
        // copy is what the path serves, and what its attributes tell. A
        // fetch by the older listing would hand this open a download of
        // that version: the inode would then seem held by a reader of
        // another version than the path's, and be told that one's size.
        const bool landed = remote && !current && view.landed_after(path, *remote);
        if (current || landed) return true;
        korvel_core::engine::cache::Cache cache(engine);
        auto fetched = writing ? engine->block_on(cache.hydrate(path, remote))
                               : engine->block_on(cache.prefetch(path, remote));
        if (fetched) return true;
        // The file was removed or replaced while it was fetched, and what
        // the fetch met under its name (nothing, a folder, another file) is
        // not the open's to answer: the kernel opens again, looking the name
        // up afresh, as if the open had come a moment later.
        if (left_its_path(wire, ino, path)) {
          KLOG_DEBUG("open path={}: removed or replaced while fetched ({}), open again", path, fetched.error());
          reply.err(ESTALE);
        } else {
          reply.err(errno_of(fetched.error()));
        }
        return false;
      };
      KLOG_DEBUG("open path={} flags={:x}", path, static_cast<unsigned>(info.flags));
      if (truncating) {
        auto done = fs.truncate(path, 0);
        if (!done) return reply.err(errno_of(done.error()));
      } else {
        if (!fetch()) return;
        if (writing) {
          const RelPath fetched = path;
          if (!act()) return;
          // Moved by a folder's rename while it was fetched: what the new
          // name needs is fetched under the hold.
          if (path != fetched && !fetch()) return;
        }
      }
      info.fh = fs.opened(path, writing);
      wire.opened(ino, info.fh);
      // The inode's open files keep another version than this one opened
      // (another client replaced the file since they opened it): they keep
      // the inode, and the kernel opens again with a fresh lookup of the
      // path, which gives the path a new inode. Also when the inode lost
      // its path while this open was made: the kernel's fresh lookup finds
      // the name gone, another file or a folder, and answers as an open
      // made a moment later would.
      if (left_by_path(wire, ino, path, info.fh) || !wire.path(ino)) {
        KLOG_DEBUG("open path={}: its inode {} keeps another version, open again", path, ino);
        wire.released(ino, info.fh);
        fs.closed(info.fh);
        return reply.err(ESTALE);
      }
      // The kernel may still hold the size of an older copy, even of a
      // current one: a download that put it in place may not have been
      // told to the kernel yet. Reads end at the size the kernel holds.
      opening.tell(path);
      info.direct_io = 0;
      // A warm re-read stays in the kernel while the copy is the one the
      // kernel's pages were read from; otherwise they are dropped.
      info.keep_cache = wire.contents().open(ino, current ? copy_identity(wire, path) : std::nullopt) ? 1 : 0;
      if (!reply.open(info)) {
        wire.released(ino, info.fh);
        fs.closed(info.fh);
        wire.contents().release(ino);
      }
    });
  });
}

void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  guarded("read", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto fh = fi->fh;
    auto path = wire.path(ino);
    if (!path) {
      if (!wire.orphaned(ino)) return reply.err(ENOENT);
      return go(std::move(reply),
                [fh, size, off](Wire& wire, Reply& reply) { orphan_read(wire, reply, fh, size, off); });
    }
    go(std::move(reply), [ino, fh, size, off, path = std::move(*path)](Wire& wire, Reply& reply) {
      auto source =
          fs_of(wire).read_source(fh, path, static_cast<std::uint64_t>(off), static_cast<std::uint32_t>(size));
      if (!source) return reply.err(errno_of(source.error()));
      // Told before the bytes go: an open meanwhile must not keep them.
      const auto served = source->fd >= 0 ? identity(source->fd) : std::nullopt;
      wire.contents().read(ino, served);
      wire.landings().read(ino, spot_of(served));
      // The kernel ends reads at the size it holds: left with the old
      // copy's, it would serve the new copy cut short, and no more of it.
      if (source->followed) wire.stale_attributes(ino);
      // The file stays open (held by `source`) until the reply is sent.
      if (source->fd >= 0) return reply.data(source->fd, size, off);
      reply.buf(source->bytes.data(), source->bytes.size());
    });
  });
}

void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  guarded("write", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto fh = fi->fh;
    auto path = wire.path(ino);
    bool orphan = !path && wire.orphaned(ino);
    if (!path && !orphan) return reply.err(ENOENT);
    // The request's bytes go to the pool in the buffer they were read into.
    auto data = hold(buf, size);
    if (orphan) {
      return go(std::move(reply), [fh, off, data = std::move(data)](Wire& wire, Reply& reply) {
        orphan_write(wire, reply, fh, data.bytes(), off);
      });
    }
    go(std::move(reply), [ino, fh, off, data = std::move(data)](Wire& wire, Reply& reply) {
      auto acting = wire.renames().act([&] { return inode_path(wire, ino); });
      // Renamed over or removed meanwhile: the handle's own file takes it.
      if (!acting.paths && acting.paths.error() == ESTALE) return orphan_write(wire, reply, fh, data.bytes(), off);
      if (!acting.paths) return reply.err(acting.paths.error());
      auto count = fs_of(wire).write(fh, acting.paths->front(), static_cast<std::uint64_t>(off), data.bytes());
      if (!count) return reply.err(errno_of(count.error()));
      reply.write(*count);
    });
  });
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  guarded("create", [&] {
    Reply reply(req, {parent});
    auto path = mount_of(req).wire()->named(parent, name, EINVAL);
    if (!path) return reply.err(path.error());
    fuse_file_info info = *fi;
    go(std::move(reply), [info, parent, name = std::string(name)](Wire& wire, Reply& reply) mutable {
      auto acting = wire.renames().act([&] { return entry_path(wire, parent, name, EINVAL); });
      if (!acting.paths) return reply.err(acting.paths.error());
      const RelPath& path = acting.paths->front();
      KLOG_DEBUG("create path={}", path);
      auto e = new_file(wire, path);
      if (!e) return reply.err(e.error());
      auto fs = fs_of(wire);
      info.fh = fs.opened(path, true);
      info.direct_io = 0;
      info.keep_cache = 0;
      wire.contents().open(e->ino, std::nullopt);
      wire.opened(e->ino, info.fh);
      if (!reply.create(*e, info)) {
        wire.released(e->ino, info.fh);
        fs.closed(info.fh);
        wire.contents().release(e->ino);
      }
    });
  });
}

void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  guarded("mknod", [&] {
    Reply reply(req, {parent});
    auto path = mount_of(req).wire()->named(parent, name, EINVAL);
    if (!path) return reply.err(path.error());
    // The server keeps files and folders only: POSIX's answer for a node
    // type the file system does not support.
    if (!S_ISREG(mode)) return reply.err(EPERM);
    go(std::move(reply), [parent, name = std::string(name)](Wire& wire, Reply& reply) {
      auto acting = wire.renames().act([&] { return entry_path(wire, parent, name, EINVAL); });
      if (!acting.paths) return reply.err(acting.paths.error());
      const RelPath& path = acting.paths->front();
      KLOG_DEBUG("mknod path={}", path);
      auto e = new_file(wire, path);
      if (!e) return reply.err(e.error());
      reply.entry(*e);
    });
  });
}

void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  guarded("flush", [&] { Reply(req, {ino}).ok(); });
}

void fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  guarded("fsync", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto fh = fi->fh;
    auto path = wire.path(ino);
    // Brings the cache copy to disk; the upload stays with the scheduler.
    go(std::move(reply), [fh, datasync, path](Wire& wire, Reply& reply) {
      std::shared_ptr<adapter::File> file;
      if (path) {
        file = fs_of(wire).file(fh, *path);
      } else {
        file = wire.adapter()->handles().get(fh);
      }
      if (!file && path) {
        // A handle without its own descriptor wrote through the path.
        auto copy = wire.adapter()->tree().copy_of(*path);
        if (copy) {
          auto opened = adapter::File::open(*copy, O_RDONLY);
          if (opened) file = *opened;
        }
      }
      if (!file) return reply.ok();
      int rc = datasync ? ::fdatasync(file->fd()) : ::fsync(file->fd());
      if (rc != 0) return reply.err(errno);
      reply.ok();
    });
  });
}

void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded("release", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    wire.released(ino, fi->fh);
    fs_of(wire).closed(fi->fh);
    wire.contents().release(ino);
    reply.ok();
  });
}

}  // namespace korvel_linux::wire::handlers
