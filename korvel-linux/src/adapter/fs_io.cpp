// The adapter's file contents: handles opened and closed, and the reads,
// writes and truncations that move bytes between the kernel and the cache
// copies while telling the engine what changed.
//
// One rule keeps local edits safe from downloads: an edit is recorded with
// the engine before its bytes or its new length reach a cache copy, and the
// copy it lands in is the one the path names after the record. A finishing
// download puts its copy in place only when the path holds no local edit
// (under the engine's state lock, which the record takes too), so from the
// record on no download can slip a copy in under the edit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/fs.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/cache.hpp"
#include "korvel_linux/adapter/file.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/adapter/handles.hpp"
#include "korvel_linux/adapter/io_hook.hpp"

namespace korvel_linux::adapter::fs {

namespace {

constexpr std::string_view log_target = "korvel_linux::adapter::fs";

namespace engine = korvel_core::engine;
using korvel_core::unexpected;
using korvel_core::model::Observation;

// Cache copies made here: readable and writable by all, less the umask.
constexpr mode_t copy_mode = 0666;

std::atomic<io_hook::Hook> installed_hook{nullptr};
std::atomic<io_hook::Hook> installed_record_hook{nullptr};

korvel_core::model::Operation write_of(const RelPath& path) { return korvel_core::model::op::Write{path}; }

// An edit the journal on disk could not take (its disk is full, most
// likely) is refused: succeeding, it would be lost at the next crash.
IoError unrecorded() { return IoError::with_text(ENOSPC, "the sync journal cannot record the change"); }

// The open file and the copy now at `copy` are one file.
bool same_file(const File& file, const std::filesystem::path& copy) {
  struct ::stat named {};
  return ::stat(copy.c_str(), &named) == 0 && file.is(named);
}

// The download ended without its file.
bool failed(const engine::download::Reader& reader) {
  return std::holds_alternative<engine::download::status::Failed>(reader.progress().get().status.v);
}

std::optional<FileKey> key_of(int fd) {
  struct ::stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Expected<std::vector<std::uint8_t>, IoError> read_file(int fd, std::uint64_t offset, std::uint32_t size) {
  std::vector<std::uint8_t> out(size);
  auto n = korvel_core::pread_full(fd, out, offset);
  if (!n) return unexpected(std::move(n).error());
  out.resize(*n);
  return out;
}

// Opens the cache copy for writing, creating it and its missing parent
// folders when needed.
Expected<std::shared_ptr<File>, IoError> open_for_writing(const std::filesystem::path& copy) {
  std::error_code ec;
  std::filesystem::create_directories(copy.parent_path(), ec);
  if (ec) return unexpected(IoError::os(ec.value()));
  return File::open(copy, O_WRONLY | O_CREAT, copy_mode);
}

// What a task run on the engine's runtime gave: its own result, or the
// refusal to run it.
template <typename T>
Expected<T, IoError> flatten(Expected<Expected<T, korvel_core::remote::error::Error>, IoError> ran) {
  if (!ran) return unexpected(std::move(ran).error());
  if (!*ran) return unexpected(IoError(std::move(*ran).error()));
  return std::move(**ran);
}

}  // namespace

namespace io_hook {

void set(Hook hook) { installed_hook.store(hook, std::memory_order_release); }

void run(const korvel_core::path::RelPath& path) {
  if (auto hook = installed_hook.load(std::memory_order_acquire)) hook(path);
}

void set_before_record(Hook hook) { installed_record_hook.store(hook, std::memory_order_release); }

void run_before_record(const korvel_core::path::RelPath& path) {
  if (auto hook = installed_record_hook.load(std::memory_order_acquire)) hook(path);
}

}  // namespace io_hook

namespace {

// The pieces the file operations share, over one adapter.
struct Io {
  explicit Io(const std::shared_ptr<Adapter>& adapter) : adapter(adapter), engine(adapter->engine()) {}

  const std::shared_ptr<Adapter>& adapter;
  const std::shared_ptr<engine::Engine>& engine;

  Expected<std::filesystem::path, IoError> copy_of(const RelPath& path) const {
    return adapter->tree().copy_of(path);
  }

  // The handle's open file. A writer's follows a copy that was put in place
  // since it was opened, and so does a reader's while a writer has the path
  // open (the reader must see the writer's bytes); a reader's alone stays
  // the version it opened. No download lands while the path has a writer,
  // so a writer meets another copy only where one was put in place before
  // its open was counted. When the copy at the path is another file or
  // cannot be opened (it was removed, say), `keep` gives the file the
  // handle already has: a reader goes on reading what it opened rather than
  // failing half-way through.
  //
  // A writer that finds another copy in place writes into a version it
  // never read (a read through the handle would have followed it first):
  // the engine hears of it, so that its save cannot replace that version
  // unseen.
  std::shared_ptr<File> handle_file(std::uint64_t fh, const RelPath& path, bool keep, bool writing = false,
                                    bool* followed = nullptr) const {
    auto handle = adapter->handles().find(fh);
    if (!handle || !handle->file) return nullptr;
    auto open = std::move(handle->file);
    auto copy = copy_of(path);
    if (!copy) return keep ? open : nullptr;
    if (same_file(*open, *copy)) return open;
    if (!handle->writable && !has_writer(path)) return keep ? open : nullptr;
    auto reopened = File::open(*copy, O_RDWR);
    if (!reopened) return keep ? open : nullptr;
    if (writing) engine::fs::Fs(engine).written_over_newer(path);
    if (followed) *followed = true;
    adapter->handles().set(fh, *reopened);
    return std::move(*reopened);
  }

  // An edit of `path` that went to `file` (its outcome `done`) is in the
  // copy now. Its record may have been taken by an upload that read the
  // copy before the change reached it: the engine hears of it again, while
  // the file is still the path's copy.
  Expected<std::uint32_t, IoError> landed(const RelPath& path, const File& file,
                                          Expected<std::uint32_t, IoError> done) const {
    if (!done) return done;
    auto copy = copy_of(path);
    if (copy && same_file(file, *copy) && !engine->edited(path)) return unexpected(unrecorded());
    return done;
  }

  // Some handle open for writing writes the file now at `path` (counted by
  // the engine, which follows renames).
  bool has_writer(const RelPath& path) const { return engine::fs::Fs(engine).writing(path); }

  // Brings the cache copy up to date with the server's version, unless it
  // is current already; waits until the whole file is local.
  Expected<void, IoError> hydrate_unless_current(const RelPath& path) const {
    const std::optional<Observation> remote = cache::Cache(adapter).remote(path);
    if (remote && engine::view::View(engine).current(path, *remote)) return {};
    return engine->block_on(engine::cache::Cache(engine).hydrate(path, remote));
  }
};

}  // namespace

std::uint64_t Fs::opened(const RelPath& path, bool writable) const {
  Io io(adapter_);
  const std::uint64_t writer = writable ? engine::fs::Fs(io.engine).write_opened(path) : 0;
  // Reads by the path come from a running download before any copy: that
  // is the version a reader opens, unless the path's content is local (the
  // download will never land). A writer's open waited for its download.
  std::shared_ptr<engine::download::Reader> download;
  if (!writable && !io.engine->local_only(path)) download = engine::download::hold(*io.engine, path);
  std::shared_ptr<File> file;
  if (auto copy = io.copy_of(path)) {
    // A copy that is not there yet (its download still runs) leaves the
    // handle without a file; reads and writes then go by the path.
    auto opened = File::open(*copy, O_RDWR);
    if (opened)
      file = std::move(*opened);
    else if (!download)
      KLOG_DEBUG("open {}: no cache copy to hold ({})", path, opened.error());
  }
  return adapter_->handles().open(path, std::move(file), writable, std::move(download), writer);
}

void Fs::closed(std::uint64_t fh) const {
  auto handle = adapter_->handles().close(fh);
  if (!handle) return;
  engine::fs::Fs engine_fs(adapter_->engine());
  if (handle->writer != 0) engine_fs.write_closed(handle->writer);
  engine_fs.released(handle->path);
}

std::shared_ptr<File> Fs::file(std::uint64_t fh, const RelPath& path) const {
  return Io(adapter_).handle_file(fh, path, false);
}

Expected<Fs::Source, IoError> Fs::read_source(std::uint64_t fh, const RelPath& path, std::uint64_t offset,
                                              std::uint32_t size) const {
  Io io(adapter_);
  const auto& engine = io.engine;

  if (fh == 0) {
    auto thumbnail = flatten(engine->block_on(engine::fs::Fs(engine).thumbnail(path)));
    if (!thumbnail) return unexpected(std::move(thumbnail).error());
    const auto& bytes = *thumbnail;
    if (offset >= bytes.size()) return Source{};
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto count = std::min<std::uint64_t>(size, bytes.size() - offset);
    return Source{std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(count)), -1, nullptr};
  }

  // A reader reads the version it opened, whatever the path holds now (it
  // may have been removed or replaced after this read named it), as it
  // does once the mount has let go of the name. A reader whose download
  // failed, and that has no copy of its own, reads by the path (fetched
  // again, the file is read after all), and so do readers beside a writer.
  if (auto handle = adapter_->handles().find(fh); handle && !handle->writable && !io.has_writer(path)) {
    const bool download = handle->download && (handle->download->detached() || !failed(*handle->download));
    if (download || handle->file) return kept_source(fh, offset, size);
  }

  // Local-only content is newer than any download of the path: such a
  // download will not be put in place, so its bytes must not be served.
  // Nor are they while a writer has the path open: its reads, and those of
  // readers beside it, come from the copy it writes into, the version its
  // save names (a download of a newer one does not land under it).
  const bool local = engine->local_only(path);
  const bool written = io.has_writer(path) && io.handle_file(fh, path, false);
  if (!local && !written) {
    if (auto reader = engine->reader(path)) {
      // The bytes are read from the part file itself once they are final:
      // no copy through a buffer, and no trip through the runtime when the
      // download is ahead of the reader, as it mostly is.
      auto ready = reader->ready(offset, size);
      if (!ready) return unexpected(std::move(ready).error());
      if (!*ready) {
        auto waited = engine->block_on(reader->wait(offset, size));
        if (!waited) return unexpected(std::move(waited).error());
      }
      // No file reaches past the largest offset the kernel takes.
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Source{};
      const int fd = reader->file();
      return Source{{}, fd, std::move(reader)};
    }
  }

  bool followed = false;
  auto file = io.handle_file(fh, path, true, false, &followed);
  if (!file) {
    auto copy = io.copy_of(path);
    if (!copy) return unexpected(std::move(copy).error());
    auto opened = File::open(*copy, O_RDONLY);
    if (!opened && opened.error().kind() == IoError::Kind::NotFound) {
      // Neither a copy nor a download: the download the open started has
      // ended without its copy. Fetched once more, the file is read after
      // all, or the download's own failure is told: "no such file" only
      // when the server says so.
      if (auto fetched = io.hydrate_unless_current(path); !fetched) return unexpected(std::move(fetched).error());
      opened = File::open(*copy, O_RDONLY);
    }
    if (!opened) return unexpected(std::move(opened).error());
    file = std::move(*opened);
  }
  const int fd = file->fd();
  return Source{{}, fd, std::move(file), followed};
}

Expected<Fs::Source, IoError> Fs::kept_source(std::uint64_t fh, std::uint64_t offset, std::uint32_t size) const {
  const auto& handles = adapter_->handles();
  auto file = handles.get(fh);
  if (auto download = handles.download(fh)) {
    auto ready = download->ready(offset, size);
    if (ready && !*ready) {
      auto waited = adapter_->engine()->block_on(download->wait(offset, size));
      if (!waited) ready = unexpected(std::move(waited).error());
    }
    // A download that failed leaves the copy the handle opened, if any.
    if (!ready && !file) return unexpected(std::move(ready).error());
    if (ready) {
      // No file reaches past the largest offset the kernel takes.
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Source{};
      const int fd = download->file();
      return Source{{}, fd, std::move(download)};
    }
  }
  if (!file) return unexpected(IoError::os(ESTALE));
  const int fd = file->fd();
  return Source{{}, fd, std::move(file)};
}

bool Fs::writable(std::uint64_t fh) const {
  auto handle = adapter_->handles().find(fh);
  return handle && handle->writable;
}

std::optional<FileKey> Fs::kept_file(std::uint64_t fh) const {
  auto handle = adapter_->handles().find(fh);
  if (!handle || handle->writable) return std::nullopt;
  if (handle->download && (handle->download->detached() || !failed(*handle->download)))
    return key_of(handle->download->file());
  if (handle->file) return key_of(handle->file->fd());
  return std::nullopt;
}

Expected<std::optional<FileKey>, IoError> Fs::served_file(const RelPath& path) const {
  Io io(adapter_);
  const engine::view::View view(io.engine);
  auto copy = io.copy_of(path);
  if (!copy) return unexpected(std::move(copy).error());
  auto the_copy = [&]() -> std::optional<FileKey> {
    struct ::stat st {};
    if (::stat(copy->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  };
  // Local content (made, written or moved here) is the copy's.
  if (view.pending_metadata(path)) return the_copy();
  auto found = adapter_->entry(path);
  if (!found) return unexpected(std::move(found).error());
  if (!*found || (*found)->is_dir) return std::optional<FileKey>();
  const auto remote = Observation::of(**found);
  if (view.current(path, remote) || view.landed_after(path, remote)) return the_copy();
  if (auto reader = io.engine->reader(path)) return key_of(reader->file());
  return std::optional<FileKey>();
}

Expected<Attr, IoError> Fs::kept_attr(std::uint64_t fh) const {
  const auto& handles = adapter_->handles();
  auto of_file = [](int fd) -> Expected<Attr, IoError> {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(IoError::os(errno));
    return file_attr(st);
  };
  if (auto download = handles.download(fh)) {
    const auto status = download->progress().get().status;
    if (std::holds_alternative<engine::download::status::Running>(status.v)) {
      // The part file is as long as what has come in so far.
      const auto& seen = download->seen();
      return Attr{seen.size, false,
                  std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seen.time)))};
    }
    if (!std::holds_alternative<engine::download::status::Failed>(status.v)) return of_file(download->file());
  }
  auto file = handles.get(fh);
  if (!file) return unexpected(IoError::os(ESTALE));
  return of_file(file->fd());
}

Expected<std::vector<std::uint8_t>, IoError> Fs::read(std::uint64_t fh, const RelPath& path, std::uint64_t offset,
                                                      std::uint32_t size) const {
  auto source = read_source(fh, path, offset, size);
  if (!source) return unexpected(std::move(source).error());
  if (source->fd < 0) return std::move(source->bytes);
  return read_file(source->fd, offset, size);
}

Expected<std::uint32_t, IoError> Fs::write(std::uint64_t fh, const RelPath& path, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes) const {
  Io io(adapter_);
  const auto& engine = io.engine;

  if (auto file = io.handle_file(fh, path, false, true)) {
    io_hook::run(path);
    if (!engine->record(write_of(path))) return unexpected(unrecorded());
    // A download that finished after the identity check has put its copy
    // in place without this edit; from the record on none can, so one more
    // look settles which file the bytes belong in.
    auto copy = io.copy_of(path);
    if (copy && !same_file(*file, *copy)) file = io.handle_file(fh, path, false, true);
    if (file) return io.landed(path, *file, file->write(bytes, offset));
    // The copy went away meanwhile: write by the path, as without a file.
  }

  if (auto current = io.hydrate_unless_current(path); !current) return unexpected(std::move(current).error());
  if (!engine->record(write_of(path))) return unexpected(unrecorded());
  auto copy = io.copy_of(path);
  if (!copy) return unexpected(std::move(copy).error());
  auto file = open_for_writing(*copy);
  if (!file) return unexpected(std::move(file).error());
  io_hook::run(path);
  return io.landed(path, **file, (*file)->write(bytes, offset));
}

Expected<void, IoError> Fs::truncate(const RelPath& path, std::uint64_t length, std::uint64_t fh) const {
  Io io(adapter_);
  const auto& engine = io.engine;
  // Through a handle, the length is a write of its own: one that finds a
  // copy the handle never read must be heard of as a write would.
  if (fh != 0) io.handle_file(fh, path, false, true);
  auto copy = io.copy_of(path);
  if (!copy) return unexpected(std::move(copy).error());

  if (length > 0) {
    if (auto current = io.hydrate_unless_current(path); !current) return unexpected(std::move(current).error());
  } else if (engine::view::View(engine).untracked(path)) {
    // Emptied whatever it held: no download, but the upload that follows
    // must expect the server's present version.
    auto learned = engine->block_on(engine::view::View(engine).overwriting(path));
    if (!learned) return unexpected(std::move(learned).error());
  }

  // Recorded before the copy is opened: a download finishing between an
  // open and a later record would put the server's old content in place of
  // the file just opened, and that content would then go up as the edit.
  io_hook::run_before_record(path);
  if (!engine->record(write_of(path))) return unexpected(unrecorded());
  auto file = open_for_writing(*copy);
  if (!file) return unexpected(std::move(file).error());
  io_hook::run(path);
  if (::ftruncate((*file)->fd(), static_cast<off_t>(length)) != 0) return unexpected(IoError::os(errno));
  auto landed = io.landed(path, **file, Expected<std::uint32_t, IoError>(0));
  if (!landed) return unexpected(std::move(landed).error());
  return {};
}

}  // namespace korvel_linux::adapter::fs
