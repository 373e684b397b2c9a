// Downloads into the cache: starting one (the part file, the reader, the
// stream request), the download task itself, and reads that wait on it.

#include "korvel_core/engine/download.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "engine/async_names.hpp"
#include "engine/download/download_task.hpp"
#include "engine/gates/gates.hpp"
#include "engine/notices.hpp"
#include "engine/state/state.hpp"
#include "engine/upload/signature.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine::download {

namespace {

constexpr std::string_view log_target = "korvel_core::engine::download";

// Names skipped at most, one after another, before a part file is given up:
// far more than the files a folder plausibly holds under such names.
constexpr int part_attempts = 1000;

// Files below one block get no signature.
constexpr std::uint64_t signed_from = 2048;

// A download cut off or answered short is made again, up to this many times
// in all: a dropped connection is ridden out, and a server that keeps
// failing is soon answered with an error.
constexpr int download_attempts = 3;

std::atomic<std::uint64_t> part_counter{0};

IoError other(std::string text) { return IoError::with_text(EIO, std::move(text)); }

bool is_regular(const std::filesystem::path& p) {
  struct ::stat meta {};
  return ::stat(p.c_str(), &meta) == 0 && S_ISREG(meta.st_mode);
}

std::string io_text(int code) { return IoError::os(code).to_string(); }

// Gives the file the modification time, to the nanosecond.
Expected<void, Failure> stamp(int fd, std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  struct ::timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>((since - secs).count());
  if (::futimens(fd, times) != 0) return unexpected(Failure{io_text(errno)});
  return {};
}

}  // namespace

CopyStamp CopyStamp::of(const std::filesystem::path& copy) {
  struct ::stat meta {};
  if (::lstat(copy.c_str(), &meta) != 0) return {};
  return {true, static_cast<std::uint64_t>(meta.st_dev), static_cast<std::uint64_t>(meta.st_ino),
          static_cast<std::uint64_t>(meta.st_size),
          static_cast<std::int64_t>(meta.st_mtim.tv_sec) * 1'000'000'000 + meta.st_mtim.tv_nsec};
}

Reader::~Reader() {
  if (file_ >= 0) ::close(file_);
}

// Detaching and letting go may race: whichever of the two comes second sees
// the other's change, and cancels.
void Reader::detach() {
  detached_.store(true);
  if (holders_.load() == 0) cancel.store(true);
}

void Reader::held() { holders_.fetch_add(1); }

void Reader::let_go() {
  if (holders_.fetch_sub(1) == 1 && detached_.load()) cancel.store(true);
}

std::shared_ptr<Reader> hold(Engine& engine, const path::RelPath& rel) {
  auto& readers = engine.transfers().readers;
  std::lock_guard g(readers.mutex);
  auto it = readers.map.find(rel);
  if (it == readers.map.end() || it->second->cancel.load()) return nullptr;
  std::shared_ptr<Reader> reader = it->second;
  // Taken under the readers' lock, which detaching takes too: a download
  // found here has not been given up for want of holders.
  reader->held();
  // The hold ends with the last copy of the pointer handed out here.
  return std::shared_ptr<Reader>(reader.get(), [reader](Reader*) { reader->let_go(); });
}

namespace {

// The end of the range [offset, offset + len), kept from wrapping around.
std::uint64_t end_of(std::uint64_t offset, std::uint32_t len) {
  return len > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                   : offset + len;
}

// What reads of a failed download get.
IoError failed(const status::Failed& f) {
  return f.not_found ? IoError::with_text(ENOENT, "download failed: no such file on the server")
                     : other("download failed");
}

// The range may be read at `now`: true; false while its bytes are to come.
Expected<bool, IoError> ready_at(const Progress& now, std::uint64_t end) {
  if (auto* f = std::get_if<status::Failed>(&now.status.v)) return unexpected(failed(*f));
  return !std::holds_alternative<status::Running>(now.status.v) || now.bytes >= end;
}

}  // namespace

Expected<bool, IoError> Reader::ready(std::uint64_t offset, std::uint32_t len) const {
  return ready_at(progress_.get(), end_of(offset, len));
}

boost::asio::awaitable<Expected<void, IoError>> Reader::wait(std::uint64_t offset, std::uint32_t len) const {
  auto progress = progress_;
  const std::uint64_t end = end_of(offset, len);
  for (;;) {
    auto ready = ready_at(progress.get_and_update(), end);
    if (!ready) co_return unexpected(std::move(ready).error());
    if (*ready) co_return Expected<void, IoError>{};
    if (!co_await progress.changed()) co_return unexpected(other("download aborted"));
  }
}

boost::asio::awaitable<Expected<std::vector<std::uint8_t>, IoError>> Reader::read(std::uint64_t offset,
                                                                                 std::uint32_t len) const {
  if (auto waited = co_await wait(offset, len); !waited) co_return unexpected(std::move(waited).error());
  // No file reaches past the largest offset the kernel takes.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) co_return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(len);
  auto filled = pread_full(file_, out, offset);
  if (!filled) co_return unexpected(std::move(filled).error());
  out.resize(*filled);
  co_return out;
}

boost::asio::awaitable<Expected<Observation, IoError>> Reader::done() const {
  auto progress = progress_;
  for (;;) {
    const Progress now = progress.get_and_update();
    if (auto* d = std::get_if<status::Done>(&now.status.v)) co_return d->seen;
    if (auto* f = std::get_if<status::Failed>(&now.status.v)) co_return unexpected(failed(*f));
    // Whoever waits for the path's copy finds none: the path is gone.
    if (std::holds_alternative<status::Kept>(now.status.v))
      co_return unexpected(IoError::with_text(ENOENT, "removed or replaced while it downloaded"));
    if (!co_await progress.changed()) co_return unexpected(other("download aborted"));
  }
}

std::filesystem::path part_file(const std::filesystem::path& cache) {
  const std::uint64_t n = part_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string suffix = fmt::format(".{}.part", n);
  const std::string name = cache.filename().native();
  if (name.size() + suffix.size() <= NAME_MAX) {
    std::filesystem::path out = cache;
    out += suffix;
    return out;
  }
  // The name alone may take all the bytes a folder entry has: the part file
  // is named after a hash of it instead, still beside it and still ending in
  // ".part". The counter keeps it apart from other downloads of such names.
  return cache.parent_path() / (remote::names::digest(name) + suffix);
}

namespace {

// What the sync state says of a path before a download: the ledger's
// observation, whether its newest content is local, and its pending fate.
struct Known {
  std::optional<Observation> observed;
  bool local_only = false;
  // A handle open here for writing writes the cache copy.
  bool written = false;
  std::optional<model::Fate> fate;
  std::uint64_t generation = 0;
  CopyStamp copy;
};

Known known_of(Engine& engine, const path::RelPath& rel) {
  Known out;
  auto state = engine.state();
  out.generation = state->generation();
  if (auto it = state->ledger.observations.find(rel); it != state->ledger.observations.end())
    out.observed = it->second;
  out.local_only = state->ledger.local_only.contains(rel);
  out.written = state->journal.writers.contains(rel);
  out.fate = state->fate(rel);
  // Under the lock, as a local change is recorded before it reaches the copy.
  out.copy = CopyStamp::of(engine.local().cache_root() / rel.str());
  return out;
}

// Where the remote file of `rel` is now: the source of a pending move that
// brings it here, else the path itself.
path::RelPath upstream_of(Engine& engine, const path::RelPath& rel) { return engine.upstream_of(rel).value_or(rel); }

// Makes an empty part file beside `cache` (mode 0666 less the umask), with
// its missing folders, and opens it read-only: one call, and the reader's
// descriptor is the very file that was made, whatever happens to the name
// later. It never takes the place of an existing file: a name in use (a real
// file can be called "a.txt.0.part") is skipped for the next one. The name
// is entered in the readers' part files first (see `Readers::parts`).
Expected<std::pair<std::filesystem::path, int>, IoError> make_part_file(gates::Readers& readers,
                                                                        const std::filesystem::path& cache) {
  std::string entered;
  auto leave = [&] {
    if (entered.empty()) return;
    std::lock_guard g(readers.mutex);
    readers.parts.erase(std::exchange(entered, {}));
  };
  for (int attempt = 0; attempt < part_attempts; ++attempt) {
    auto part = part_file(cache);
    auto key = gates::part_key(part);
    {
      // The next name is entered before the last one leaves, so that the
      // folders stay spared throughout.
      std::lock_guard g(readers.mutex);
      readers.parts.insert(key);
      if (!entered.empty()) readers.parts.erase(entered);
    }
    entered = std::move(key);
    if (attempt == 0) {
      std::error_code ec;
      std::filesystem::create_directories(cache.parent_path(), ec);
      if (ec) {
        leave();
        return unexpected(IoError::os(ec.value()));
      }
    }
    int fd = ::open(part.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{std::move(part), fd};
    if (errno != EEXIST) {
      const int err = errno;
      leave();
      return unexpected(IoError::os(err));
    }
  }
  leave();
  return unexpected(IoError::with_text(EEXIST, "no free part file name"));
}

// `rel`'s pending move from `asked` may have reached the server while the
// source was asked for, leaving nothing there: where the file is now, if
// anywhere else. The move is settled here a moment after the server made it;
// until then the file is known by its version under its new name (a move
// keeps time and size).
boost::asio::awaitable<std::optional<path::RelPath>> moved_to(std::shared_ptr<Engine> engine,
                                                              const path::RelPath& rel, const path::RelPath& asked,
                                                              const Observation& seen) {
  if (path::RelPath now = upstream_of(*engine, rel); now != asked) co_return now;
  const auto& remote = engine->remote();
  if (!remote) co_return std::nullopt;
  auto there = co_await remote->stat(rel.as_file());
  if (there && !there->is_dir && Observation::of(*there) == seen) co_return rel;
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Expected<std::shared_ptr<Reader>, IoError>> fetch_start(
    std::shared_ptr<Engine> engine, path::RelPath rel, std::optional<Observation> known,
    std::optional<std::filesystem::path> base) {
  {
    auto& readers = engine->transfers().readers;
    std::lock_guard g(readers.mutex);
    // A cancelled download is ending: it is no one's to join. Nor is one
    // whose file is in place: joined, it would answer with the version it
    // fetched even when the server has had another since.
    if (auto it = readers.map.find(rel);
        it != readers.map.end() && !it->second->cancel.load() && !it->second->in_place.load())
      co_return it->second;
  }
  const Known state = known_of(*engine, rel);
  const std::filesystem::path cache = engine->local().cache_root() / rel.str();
  // The cache copy is newer than the server's and must not be overwritten.
  // Without one, the local content has just been set aside (a conflict put
  // it under a conflicted copy's name, to be settled in a moment) and the
  // server's version is what the path shows.
  if (state.local_only && is_regular(cache)) co_return std::shared_ptr<Reader>();
  // A file open for writing keeps the version its writers opened: their
  // descriptors write into the cache copy, which a download would replace
  // under them with bytes they never read. Their save names the version
  // they opened, so the server's newer one meets it as a conflict, and is
  // fetched once they have closed.
  if (state.written && is_regular(cache)) {
    // A version the listing tells of, other than the one here, may share
    // its second with it: the save compares content rather than trust the
    // server to refuse it.
    if (known && state.observed != known) engine->notices().doubt({rel});
    co_return std::shared_ptr<Reader>();
  }
  path::RelPath source = rel;
  if (state.fate) {
    if (std::holds_alternative<model::fate::Gone>(state.fate->v)) co_return unexpected(IoError::not_found());
    source = std::get<model::fate::Upstream>(state.fate->v).upstream;
  }

  Observation remote_seen;
  bool asked = false;
  if (known) {
    remote_seen = *known;
  } else {
    asked = true;
    const auto& remote = engine->remote();
    if (!remote) co_return unexpected(IoError::with_text(EIO, "no server"));
    auto stat = co_await remote->stat(source.as_file());
    // The pending move may have reached the server meanwhile (see
    // run_download): then the file is under this name.
    if (!stat && stat.error().is<remote::error::NotFound>() && source != rel) {
      const auto& moved = std::get<model::fate::Upstream>(state.fate->v);
      if (auto now = co_await moved_to(engine, rel, source, moved.seen)) {
        source = std::move(*now);
        stat = co_await remote->stat(source.as_file());
      }
    }
    if (!stat) {
      const auto& e = stat.error();
      if (e.is<remote::error::NotFound>() || e.is<remote::error::PermissionDenied>())
        co_return unexpected(IoError(e));
      if (is_regular(cache)) {
        KLOG_DEBUG("hydrate {} unreachable, serving the cache: {}", rel, e);
        co_return std::shared_ptr<Reader>();
      }
      co_return unexpected(IoError(e));
    }
    remote_seen = Observation::of(*stat);
  }
  // A doubted copy may differ from the server's file of the same time and size.
  if (state.observed && *state.observed == remote_seen && is_regular(cache) && !engine->notices().doubted(rel))
    co_return std::shared_ptr<Reader>();
  // Emptied while the server was asked (sign-out): nothing of this path is
  // wanted any more, not even a folder for its part file.
  if (asked && engine->state()->generation() != state.generation)
    co_return unexpected(IoError::with_text(EIO, "the sync state was reset"));

  auto& readers = engine->transfers().readers;
  auto part = make_part_file(readers, cache);
  if (!part) co_return unexpected(std::move(part).error());

  auto [tx, rx] = async::watched::channel(Progress{});
  auto reader = std::make_shared<Reader>(std::move(rx), part->second, part->first, remote_seen);
  {
    std::lock_guard g(readers.mutex);
    readers.map.insert_or_assign(rel, reader);
  }
  engine->scheduler().stream(rel, std::move(part->first), std::move(tx), remote_seen, std::move(base),
                             state.generation, state.copy, reader);
  co_return reader;
}

boost::asio::awaitable<Expected<Completed, Failure>> write_body(Engine& engine, remote::stream::Download download,
                                                                Sink sink, const Reader* cancelled,
                                                                std::uint64_t kept) {
  auto& activity = *engine.activity();
  // Cut back only when it holds more than is kept (a delta fetch that gave
  // up): on ext4 a truncation to zero makes the file's close start writing
  // its data out at once, which costs every download of a small file dearly.
  struct ::stat meta {};
  if (::fstat(sink.part, &meta) != 0) co_return unexpected(Failure{io_text(errno)});
  if (static_cast<std::uint64_t>(meta.st_size) > kept && ::ftruncate(sink.part, static_cast<off_t>(kept)) != 0)
    co_return unexpected(Failure{io_text(errno)});
  std::uint64_t written = 0;
  std::vector<std::uint8_t> earlier;
  for (;;) {
    auto chunk = co_await download.body->next();
    if (!chunk) break;
    if (!*chunk) co_return unexpected(Failure{chunk->error().to_string(), true});
    if (cancelled && cancelled->cancel.load(std::memory_order_relaxed)) co_return unexpected(Failure{"cancelled"});
    std::span<const std::uint8_t> bytes = **chunk;
    const std::size_t size = bytes.size();
    if (written < kept) {
      // Readers may hold these bytes already; another file under them
      // would mix two versions in what they read.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kept - written));
      earlier.resize(n);
      auto got = pread_full(sink.part, earlier, written);
      if (!got) co_return unexpected(Failure{got.error().to_string()});
      if (*got != n || !std::equal(earlier.begin(), earlier.end(), bytes.begin()))
        co_return unexpected(Failure{"the file changed during the download"});
      bytes = bytes.subspan(n);
      written += n;
    }
    if (auto w = pwrite_full(sink.part, bytes, written); !w) co_return unexpected(Failure{w.error().to_string()});
    written += bytes.size();
    if (written > kept) sink.progress->send(Progress{written, status::Running{}});
    activity.wire(sink.transfer, size);
    activity.progress(sink.transfer, written);
  }
  if (written < kept) co_return unexpected(Failure{"the file changed during the download"});
  // A stream that ends early without an error is as short as a cut one.
  if (download.info.size && written != *download.info.size)
    co_return unexpected(Failure{fmt::format("{} bytes of the {} announced", written, *download.info.size), true});
  co_return Completed{written, std::move(download.info)};
}

namespace {

// A body is the file only with its version's length: that of the version
// the download was decided for, unless the answer's time tells of another.
Expected<Completed, Failure> of_version(Completed done, const Observation& seen) {
  if (done.info.mtime && Observation::make(done.size, done.info.mtime).time != seen.time) return done;
  if (done.size != seen.size)
    return unexpected(Failure{fmt::format("{} bytes of a file of {}", done.size, seen.size), true, false, true});
  return done;
}

// One whole download, into the part file behind what readers may have read
// of an earlier try.
boost::asio::awaitable<Expected<Completed, Failure>> whole_download(Engine& engine, const path::RelPath& server,
                                                                    scheduler::Stream& request,
                                                                    const Observation& version, Sink sink,
                                                                    const Reader* reader) {
  engine.activity()->mode(sink.transfer, activity::whole_file);
  auto download = co_await engine.remote()->cat(server.as_file());
  if (!download) {
    // Only an answer that never came may come another time.
    const auto& e = download.error();
    co_return unexpected(Failure{IoError(e).to_string(), e.is<remote::error::Http>(), e.is<remote::error::NotFound>()});
  }
  const std::uint64_t kept = request.progress.get().bytes;
  auto body = co_await write_body(engine, std::move(*download), sink, reader, kept);
  if (!body) co_return unexpected(std::move(body).error());
  co_return of_version(std::move(*body), version);
}

// How a download that got its whole file ended: in place and recorded, or
// `kept` in its part file for the readers holding it, its path having let
// go of it (the part file is still to be removed).
struct Landed {
  Observation seen;
  bool kept = false;
};

// The download proper, up to the file in place and recorded; every failure
// comes back with the part file still to be removed.
boost::asio::awaitable<Expected<Landed, Failure>> run_download(std::shared_ptr<Engine> engine,
                                                               scheduler::Stream& request,
                                                               const std::shared_ptr<Reader>& reader,
                                                               std::uint64_t transfer) {
  const auto& rel = request.path;
  if (reader && reader->cancel.load(std::memory_order_relaxed)) co_return unexpected(Failure{"cancelled"});
  path::RelPath server = upstream_of(*engine, rel);
  if (!engine->remote()) co_return unexpected(Failure{"no server"});
  const auto since = engine->notices().mark();

  // One descriptor for every write of this download. It must be the file
  // that was created for it: a name can be taken over meanwhile (a server
  // file of that very name put in place by its own download).
  Fd part(::open(request.part.c_str(), O_RDWR | O_CLOEXEC));
  if (!part) co_return unexpected(Failure{io_text(errno)});
  if (reader) {
    struct ::stat ours {}, theirs {};
    if (::fstat(part.get(), &ours) != 0 || ::fstat(reader->file(), &theirs) != 0 || ours.st_dev != theirs.st_dev ||
        ours.st_ino != theirs.st_ino)
      co_return unexpected(Failure{"part file replaced"});
  }
  Sink sink{part.get(), &request.progress, transfer};

  std::optional<Expected<Completed, Failure>> got;
  int made = 0;
  auto delta = co_await fetch_delta(engine, rel, server, sink, request.seen, request.base);
  if (!delta) {
    got.emplace(unexpected(std::move(delta).error()));
    ++made;
  } else if (auto* c = std::get_if<Completed>(&*delta)) {
    got.emplace(of_version(std::move(*c), request.seen));
    ++made;
  }
  // The version the body must be: the one the download was decided for,
  // until the server tells of a newer one.
  Observation version = request.seen;
  // A pending move that reached the server while its source was asked for
  // left nothing there: the file is now under a name of its own.
  for (;;) {
    if (got && (*got || made >= download_attempts)) break;
    if (got && !got->error().transient) {
      if (!got->error().not_found || server == rel) break;
      auto now = co_await moved_to(engine, rel, server, request.seen);
      if (!now) break;
      server = std::move(*now);
    }
    if (got && got->error().other_length) {
      // The download may have been decided on a listing older than the
      // server's file: a version of the same second (our own upload, say)
      // has another length. What the server holds now is what the next
      // body must be; an answer that lies about its length still fails.
      if (auto now = co_await engine->remote()->stat(server.as_file()); now && !now->is_dir)
        version = Observation::of(*now);
    }
    if (got) {
      if (reader && reader->cancel.load(std::memory_order_relaxed)) co_return unexpected(Failure{"cancelled"});
      KLOG_INFO("download {} again from {}: {}", rel, server, got->error().text);
    }
    got.emplace(co_await whole_download(*engine, server, request, version, sink, reader.get()));
    ++made;
  }
  if (!*got) co_return unexpected(std::move(*got).error());
  Completed done = std::move(**got);

  // The server's time goes on the part file before it takes the cache
  // copy's place, so that the place is taken in one step.
  if (done.info.mtime) {
    if (auto stamped = stamp(part.get(), *done.info.mtime); !stamped)
      co_return unexpected(std::move(stamped).error());
  }

  const auto cache = engine->local().cache_root() / rel.str();
  const Observation seen = Observation::make(done.size, done.info.mtime);
  CopyStamp placed;
  {
    // The test for a local edit and the rename under one hold of the lock:
    // an edit is journaled before its bytes reach the cache copy, so it is
    // either seen here or written into the renamed file, never lost.
    auto state = engine->state();
    // Emptied since the download was decided (sign-out): neither the copy
    // nor its observation belongs in the new state.
    if (state->generation() != request.generation) co_return unexpected(Failure{"the sync state was reset"});
    // Cancelled downloads never land, however far they got.
    if (reader && reader->cancel.load()) co_return unexpected(Failure{"cancelled"});
    // The path was removed or replaced while the file came in (detached
    // under this lock): only the open files holding the download read it.
    if (reader && reader->detached()) co_return Landed{seen, true};
    if (state->ledger.local_only.contains(rel) && is_regular(cache))
      co_return unexpected(Failure{"superseded by a local edit"});
    // Opened for writing since the download was decided: its writers keep
    // their version (see `fetch_start`).
    if (state->journal.writers.contains(rel) && is_regular(cache)) {
      engine->notices().doubt({rel});
      co_return unexpected(Failure{"the file was opened for writing meanwhile"});
    }
    // An edit that went up meanwhile is no local edit any more, and a file
    // moved here need not be one: either changed the copy since the
    // download was decided.
    if (CopyStamp::of(cache) != request.copy) co_return unexpected(Failure{"superseded by a local change"});
    // A version our upload made takes the time the file showed before it
    // went up instead, which the mount goes on showing for it.
    if (auto shown = server == rel ? state->ledger.shown(rel, seen) : std::nullopt) {
      if (auto stamped = stamp(part.get(), *shown); !stamped)
        co_return unexpected(std::move(stamped).error());
    }
    part.reset();
    if (::rename(request.part.c_str(), cache.c_str()) != 0) co_return unexpected(Failure{io_text(errno)});
    if (reader) reader->in_place.store(true);
    placed = CopyStamp::of(cache);
    // While a move here is pending, the server's file of this name is
    // another one (or none): what landed is the move's source, and its
    // version must not stand for this name's. A removal or a move over the
    // name would take the other file for a change made elsewhere and spare
    // it, and a delta against this name would apply to the wrong bytes.
    if (server == rel) state->ledger.observe(rel, seen);
  }
  engine->notices().settle(rel, since);
  engine->landed(rel);

  if (done.size >= signed_from && server == rel) {
    // The job refers to the path in this frame, which outlives it; a capture
    // by value of a path is freed twice by this compiler's coroutines.
    const auto* file = &cache;
    auto sig =
        co_await runtime::spawn_blocking(engine->runtime(), [file] { return upload::signature_of_file(*file); });
    if (sig && *sig) {
      // Only of the file that landed: a local edit, or the next download of
      // the path, may have changed the copy while it was read, and a
      // signature of other bytes than the server's would make a delta
      // against the wrong blocks.
      auto state = engine->state();
      if (state->generation() == request.generation && CopyStamp::of(cache) == placed)
        state->ledger.sign_set(rel, **sig);
    }
  }
  co_return Landed{seen};
}

// Removes the part file, unless its name has come to belong to another file.
void remove_part(const std::filesystem::path& part, const std::shared_ptr<Reader>& reader) {
  if (reader) {
    struct ::stat named {}, ours {};
    if (::stat(part.c_str(), &named) != 0 || ::fstat(reader->file(), &ours) != 0) return;
    if (named.st_dev != ours.st_dev || named.st_ino != ours.st_ino) return;
  }
  ::unlink(part.c_str());
}

// Takes the download out of the readers map and its part file out of the
// spared ones; the part file is renamed or removed by now.
void unregister(Engine& engine, const path::RelPath& rel, const std::filesystem::path& part,
                const std::shared_ptr<Reader>& reader) {
  auto& readers = engine.transfers().readers;
  std::lock_guard g(readers.mutex);
  readers.parts.erase(gates::part_key(part));
  if (!reader) return;
  // Only this download's own entry: one registered since belongs to another.
  if (auto it = readers.map.find(rel); it != readers.map.end() && it->second == reader) readers.map.erase(it);
}

}  // namespace

}  // namespace korvel_core::engine::download

namespace korvel_core::engine {

void Engine::on_landed(std::function<void(const RelPath&)> listener) {
  auto held = listener ? std::make_shared<const std::function<void(const RelPath&)>>(std::move(listener)) : nullptr;
  std::lock_guard lock(landed_mutex_);
  landed_ = std::move(held);
}

void Engine::landed(const RelPath& path) const {
  std::shared_ptr<const std::function<void(const RelPath&)>> listener;
  {
    std::lock_guard lock(landed_mutex_);
    listener = landed_;
  }
  if (listener) (*listener)(path);
}

runtime::Task<void> Engine::stream(std::shared_ptr<Engine> engine, scheduler::Stream request) {
  using namespace download;
  const auto& rel = request.path;
  auto& activity = *engine->activity();
  const std::uint64_t transfer = activity.begin(rel.as_file(), activity::download, request.seen.size);
  // Not looked up by the path: the path may have let go of this download
  // and started another by now.
  const std::shared_ptr<Reader> reader = request.reader;

  auto result = co_await run_download(engine, request, reader, transfer);
  if (!result) {
    const Failure& error = result.error();
    // One its path let go of was wanted by the open files at most.
    if (reader && reader->detached())
      KLOG_DEBUG("hydrate {} (removed or replaced meanwhile): {}", rel, error.text);
    else
      KLOG_WARN("hydrate {}: {}", rel, error.text);
    activity.finish(transfer, unexpected(error.text));
    remove_part(request.part, reader);
    unregister(*engine, rel, request.part, reader);
    request.progress.send(Progress{request.progress.get().bytes, status::Failed{error.not_found}});
    co_return;
  }
  if (result->kept) {
    // The open files have the file; its name goes, so nothing is left of it
    // once they close it.
    remove_part(request.part, reader);
    unregister(*engine, rel, request.part, reader);
    request.progress.send(Progress{request.progress.get().bytes, status::Kept{result->seen}});
    activity.finish(transfer, {});
    KLOG_INFO("kept {} ({} bytes) for the files open on it: it was removed or replaced meanwhile", rel,
              result->seen.size);
    co_return;
  }
  unregister(*engine, rel, request.part, reader);
  request.progress.send(Progress{request.progress.get().bytes, status::Done{result->seen}});
  activity.finish(transfer, {});
  KLOG_INFO("cached {} ({} bytes)", rel, result->seen.size);
}

}  // namespace korvel_core::engine
