// The replay of a save plan: delta upload, full upload with folders made on
// demand, and conflicted copies.
//
// A delta is computed twice, both times streaming from the file: once to
// learn whether it is smaller than the file (only then is it worth sending),
// once more while it is sent, with the SHA-256 of the content it was computed
// from. Neither pass holds the file, its base or its delta, so memory stays
// flat whatever the file's size. Both run on the blocking pool.

#include "korvel_core/engine/upload.hpp"

#include <fcntl.h>
#include <librsync.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <new>
#include <system_error>
#include <variant>
#include <vector>

#include "korvel_core/engine/async_mutex.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/rsync_job.hpp"
#include "korvel_core/engine/signature.hpp"
#include "korvel_core/file_stream.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "same_content.hpp"

namespace korvel_core::engine::upload {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::upload";

namespace outcome = play::outcome;
namespace fs = std::filesystem;
using remote::stream::Bytes;
using remote::stream::Chunk;
using Time = std::chrono::system_clock::time_point;
using Mtime = std::optional<fs::file_time_type>;

constexpr std::size_t read_piece = 256 * 1024;
// A body chunk is handed on once this much delta has gathered.
constexpr std::size_t body_chunk = 64 * 1024;
// Conflicted copies numbered this far are tried before giving up on a free
// name; the first ten are the usual ones.
constexpr unsigned conflict_attempts = 1000;

struct Uploaded {
  std::optional<Time> mtime;
};
struct Conflict {};
struct NotUsed {};
using DeltaResult = std::variant<Uploaded, Conflict, NotUsed>;
using FullResult = std::variant<Uploaded, Conflict, IoError>;

Time epoch_plus(std::uint64_t seconds) { return Time{} + std::chrono::seconds(seconds); }

Mtime mtime_of(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

struct Fd {
  int fd = -1;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `buf.size()` bytes; the count, or the errno of the failure.
Expected<std::size_t, int> read_some(int fd, std::vector<std::uint8_t>& buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(errno);
  }
}

// The length of the delta of the file against the signature, when it can be
// computed and is below `limit`.
std::optional<std::uint64_t> delta_length(const rsync_job::LoadedSignature& sig, const fs::path& file,
                                          std::uint64_t limit) noexcept {
  try {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return std::nullopt;
    rsync_job::Job job(rs_delta_begin(sig.get()));
    std::uint64_t length = 0;
    auto sink = [&](std::span<const std::uint8_t> piece) { length += piece.size(); };
    std::vector<std::uint8_t> buf(read_piece);
    for (;;) {
      auto n = read_some(fd.fd, buf);
      if (!n) return std::nullopt;
      if (!job.feed(std::span(buf.data(), *n), *n == 0, sink)) return std::nullopt;
      if (length >= limit) return std::nullopt;
      if (*n == 0) return length;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// The delta upload body, computed as it is sent: the rdiff delta of the
// file against the signature, then the SHA-256 of the content the delta was
// computed from. A read or delta failure ends the stream with an error,
// which aborts the request.
class DeltaBody final : public remote::stream::ByteStream {
 public:
  DeltaBody(runtime::Handle rt, std::shared_ptr<const rsync_job::LoadedSignature> sig, Fd fd)
      : rt_(rt), sig_(std::move(sig)), fd_(std::move(fd)), job_(rs_delta_begin(sig_->get())),
        sha_(EVP_MD_CTX_new()) {
    if (!sha_ || EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr) != 1) failed_ = true;
  }
  ~DeltaBody() override { EVP_MD_CTX_free(sha_); }
  DeltaBody(const DeltaBody&) = delete;
  DeltaBody& operator=(const DeltaBody&) = delete;

  boost::asio::awaitable<std::optional<Chunk>> next() override {
    if (finished_) co_return std::nullopt;
    co_return co_await runtime::spawn_blocking(rt_, [this] { return produce(); });
  }

 private:
  std::optional<Chunk> fail(IoError e) {
    finished_ = true;
    return Chunk(unexpected(std::move(e)));
  }

  // Runs on the blocking pool.
  std::optional<Chunk> produce() noexcept {
    try {
      if (failed_) return fail(IoError::with_text(EIO, "delta: no digest"));
      Bytes out;
      auto sink = [&](std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); };
      buf_.resize(read_piece);
      while (out.size() < body_chunk && !finished_) {
        auto n = read_some(fd_.fd, buf_);
        if (!n) return fail(IoError::os(n.error()));
        if (*n > 0 && EVP_DigestUpdate(sha_, buf_.data(), *n) != 1)
          return fail(IoError::with_text(EIO, "delta: digest failed"));
        if (auto fed = job_.feed(std::span(buf_.data(), *n), *n == 0, sink); !fed)
          return fail(IoError::with_text(EIO, "delta: " + fed.error()));
        if (*n == 0) {
          unsigned char digest[EVP_MAX_MD_SIZE];
          unsigned int len = 0;
          if (EVP_DigestFinal_ex(sha_, digest, &len) != 1 || len != 32)
            return fail(IoError::with_text(EIO, "delta: digest failed"));
          out.insert(out.end(), digest, digest + len);
          finished_ = true;
          buf_ = {};
        }
      }
      return Chunk(std::move(out));
    } catch (const std::bad_alloc&) {
      return fail(IoError::with_text(ENOMEM, "delta: out of memory"));
    }
  }

  runtime::Handle rt_;
  std::shared_ptr<const rsync_job::LoadedSignature> sig_;  // the delta job reads it to the end
  Fd fd_;
  rsync_job::Job job_;
  EVP_MD_CTX* sha_;
  std::vector<std::uint8_t> buf_;
  bool failed_ = false;
  bool finished_ = false;
};

// The block signature of a file, none when it cannot be computed.
std::optional<play::Signature> signature_or_none(const fs::path& file) noexcept {
  try {
    auto sig = signature_of_file(file);
    if (!sig) return std::nullopt;
    return std::move(*sig);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

struct SignatureJob {
  fs::path file;
  std::optional<play::Signature> operator()() const { return signature_or_none(file); }
};

// Not a coroutine itself: g++ 12 frees a moved-from coroutine parameter twice
// when a lambda captures it.
runtime::Task<std::optional<play::Signature>> signature_later(const Engine& engine, fs::path file) {
  return runtime::spawn_blocking(engine.runtime(), SignatureJob{std::move(file)});
}

runtime::Task<DeltaResult> upload_delta(std::shared_ptr<Engine> engine, const std::optional<Observation>& known,
                                        const RelPath& path, const fs::path& file,
                                        const std::optional<RelPath>& base, std::uint64_t id) {
  const RelPath& signed_path = base ? *base : path;
  std::optional<sqlite::Blob> stored;
  std::optional<Time> expected;
  {
    auto guard = engine->ledger();
    stored = guard->ledger.sign_get(signed_path);
  }
  if (!stored) co_return NotUsed{};
  if (base) {
    auto guard = engine->ledger();
    auto& seen = guard->ledger.observations;
    if (auto it = seen.find(*base); it != seen.end()) expected = epoch_plus(it->second.time);
  } else if (known) {
    expected = epoch_plus(known->time);
  }
  if (!expected) co_return NotUsed{};
  // A name that cannot be a header value goes up whole instead.
  std::optional<std::string> copy_source;
  if (base) {
    copy_source = base->as_file();
    if (!fits_header(*copy_source)) co_return NotUsed{};
  }
  const auto& remote = *engine->remote();
  if (!co_await remote.delta_supported()) co_return NotUsed{};

  struct Measured {
    std::shared_ptr<const rsync_job::LoadedSignature> sig;
    std::optional<std::uint64_t> length;  // of the delta, when smaller than the file
    std::uint64_t size = 0;
  };
  auto measured = co_await runtime::spawn_blocking(engine->runtime(), [&]() noexcept -> Measured {
    try {
      auto loaded = rsync_job::LoadedSignature::load(*stored);
      stored.reset();  // indexed now; the bytes are not needed while the file is read
      if (!loaded) return {};
      auto sig = std::make_shared<const rsync_job::LoadedSignature>(std::move(*loaded));
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (ec) return {};
      auto length = delta_length(*sig, file, size);
      return {std::move(sig), length, size};
    } catch (const std::bad_alloc&) {
      return {};
    }
  });
  if (!measured.length) co_return NotUsed{};

  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) co_return NotUsed{};
  const std::uint64_t body_length = *measured.length + 32;
  engine->activity()->mode(id, activity::delta);
  engine->activity()->wire(id, body_length);
  auto body = std::make_unique<DeltaBody>(engine->runtime(), std::move(measured.sig), std::move(fd));
  auto sent = co_await remote.save_delta(path.as_file(), std::move(body), *expected, std::move(copy_source));
  if (sent) {
    KLOG_INFO("delta {} ({} bytes for {})", path, body_length, measured.size);
    co_return Uploaded{*sent};
  }
  if (sent.error().is<remote::error::PreconditionFailed>()) co_return Conflict{};
  KLOG_DEBUG("delta {}: {}", path, sent.error());
  co_return NotUsed{};
}

runtime::Task<FullResult> upload_full(std::shared_ptr<Engine> engine, Time expected, const RelPath& path,
                                      const fs::path& file, std::uint64_t id) {
  const auto& remote = *engine->remote();
  auto body = file_stream(file);
  if (!body) co_return std::move(body).error();
  engine->activity()->mode(id, activity::whole_file);
  {
    std::error_code ec;
    auto length = fs::file_size(file, ec);
    engine->activity()->wire(id, ec ? 0 : length);
  }
  auto sent = co_await remote.save(path.as_file(), std::move(*body), expected);
  if (sent) co_return Uploaded{*sent};
  const auto& error = sent.error();
  if (error.is<remote::error::PreconditionFailed>()) co_return Conflict{};
  if (!error.is<remote::error::PermissionDenied>() && !error.is<remote::error::NotFound>())
    co_return IoError(std::move(sent).error());

  // Taken for missing parent folders: made from the top down, then one retry.
  std::vector<RelPath> folders;
  for (RelPath dir = path.parent_or_root(); !dir.is_root(); dir = dir.parent_or_root()) folders.push_back(dir);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto made = co_await remote.mkdir(it->as_dir());
    if (!made) KLOG_DEBUG("mkdirs {}: {}", *it, made.error());
  }
  body = file_stream(file);
  if (!body) co_return std::move(body).error();
  sent = co_await remote.save(path.as_file(), std::move(*body), expected);
  if (sent) co_return Uploaded{*sent};
  if (sent.error().is<remote::error::PreconditionFailed>()) co_return Conflict{};
  co_return IoError(std::move(sent).error());
}

runtime::Task<play::Outcome> divert(std::shared_ptr<Engine> engine, const RelPath& path, const fs::path& file,
                                    std::uint64_t size, std::uint64_t id) {
  std::optional<Observation> remote_seen;
  if (auto info = co_await engine->remote()->stat(path.as_file())) remote_seen = Observation::of(*info);
  RelPath copy = co_await conflict_target(engine, path);
  KLOG_WARN("conflict on {}: uploading as {}", path, copy);
  auto up = co_await upload_full(engine, Time{}, copy, file, id);
  if (auto* e = std::get_if<IoError>(&up)) {
    engine->activity()->finish(id, unexpected(e->to_string()));
    co_return outcome::Failed{std::move(*e)};
  }
  if (std::holds_alternative<Conflict>(up)) {
    const std::string text = "conflict copy was preempted";
    engine->activity()->finish(id, unexpected(text));
    co_return outcome::Failed{IoError::with_text(EIO, text)};
  }
  engine->activity()->finish(id, {});
  const auto modified = mtime_of(file);
  if (auto moved = engine->local().relocate(path, copy); !moved) {
    KLOG_WARN("move conflicted copy {} -> {}: {}", path, copy, moved.error());
    // The cache still holds our version under the path: recording the
    // server's version for it would pass ours off as theirs. Left as it
    // was, the path's next read fetches the server's version.
    remote_seen.reset();
  }
  auto signature = co_await signature_later(*engine, engine->local().cache_root() / copy.str());
  engine->local().settled(copy, modified);
  KLOG_INFO("uploaded {} ({} bytes)", copy, size);
  std::optional<Observation> copy_seen;
  if (auto t = std::get<Uploaded>(up).mtime) copy_seen = Observation::make(size, *t);
  co_return outcome::Diverted{remote_seen, copy_seen, std::move(copy), std::move(signature)};
}

}  // namespace

runtime::Task<RelPath> conflict_target(std::shared_ptr<Engine> engine, const RelPath& path) {
  const auto device = device_for_names(engine->local().device());
  const RelPath parent = path.parent_or_root();
  for (unsigned attempt = 0; attempt < conflict_attempts; ++attempt) {
    RelPath candidate = parent.join(conflict_name(path.name(), device, attempt));
    if (co_await engine->remote()->stat(candidate.as_file())) continue;
    std::error_code ec;
    (void)fs::status(engine->local().cache_root() / candidate.str(), ec);
    if (ec) co_return candidate;
  }
  // Every name taken: the first one, whose upload the server then refuses.
  co_return parent.join(conflict_name(path.name(), device, 0));
}

std::string device_for_names(std::string_view device) {
  std::string out(device);
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

bool fits_header(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string conflict_name(std::string_view name, std::string_view device, unsigned attempt) {
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (attempt == 0) return fmt::format("{} (conflicted copy from {}){}", stem, device, ext);
  return fmt::format("{} (conflicted copy from {} {}){}", stem, device, attempt + 1, ext);
}

runtime::Task<play::Outcome> replay_save(std::shared_ptr<Engine> engine, std::optional<Observation> known,
                                         RelPath path, std::optional<RelPath> base) {
  auto gate = engine->transfers().upload_gate(path);
  auto held = co_await gate->async_lock(boost::asio::use_awaitable);
  if (engine->is_frozen(path)) co_return outcome::Deferred{};

  const fs::path file = engine->local().cache_root() / path.str();
  struct ::stat meta {};
  if (::lstat(file.c_str(), &meta) != 0) {
    const int err = errno;
    // Moved or removed since the plan was made: the sync state follows the
    // content to where it is now, if anywhere.
    if (err == ENOENT) co_return outcome::Saved{std::nullopt, std::nullopt, true, true};
    co_return outcome::Failed{IoError::os(err)};
  }
  if (!S_ISREG(meta.st_mode)) {
    KLOG_WARN("upload {}: the cache entry is not a regular file anymore", path);
    co_return outcome::Saved{};
  }
  const auto size = static_cast<std::uint64_t>(meta.st_size);
  const Mtime before = mtime_of(file);
  const Time expected = known ? epoch_plus(known->time) : Time{};
  const auto id = engine->activity()->begin(path.as_file(), activity::upload, size);

  std::optional<Time> mtime;
  bool conflict = false;
  auto delta = co_await upload_delta(engine, known, path, file, base, id);
  if (auto* up = std::get_if<Uploaded>(&delta)) {
    mtime = up->mtime;
  } else if (std::holds_alternative<Conflict>(delta)) {
    conflict = true;
  } else {
    auto full = co_await upload_full(engine, expected, path, file, id);
    if (auto* e = std::get_if<IoError>(&full)) {
      engine->activity()->finish(id, unexpected(e->to_string()));
      co_return outcome::Failed{std::move(*e)};
    }
    if (auto* up = std::get_if<Uploaded>(&full)) mtime = up->mtime;
    conflict = std::holds_alternative<Conflict>(full);
  }
  std::optional<Observation> seen;
  if (conflict) {
    // The server's file may be our own upload, stored while its answer was
    // lost (the same precondition failed again on the replay, or a new file
    // found its path taken by itself): only different content is a conflict.
    auto same = co_await same_on_server(engine, path, file, size);
    if (!same) {
      engine->activity()->finish(id, unexpected(same.error().to_string()));
      co_return outcome::Failed{std::move(same).error()};
    }
    if (!*same) co_return co_await divert(engine, path, file, size, id);
    seen = *same;
    KLOG_INFO("{} is on the server already ({} bytes)", path, size);
  } else if (mtime) {
    seen = Observation::make(size, *mtime);
  }

  engine->activity()->finish(id, {});
  std::optional<play::Signature> signature;
  Mtime after = mtime_of(file);
  if (after == before) {
    signature = co_await signature_later(*engine, file);
    after = mtime_of(file);
  }
  if (after != before) {
    // Written to while it went up: how much of the change the server got is
    // unknown, so its state is asked for rather than assumed from the size
    // before (a removal guarded by a wrong size would spare our own file),
    // and no signature of content the server may not hold is kept.
    signature.reset();
    auto info = co_await engine->remote()->stat(path.as_file());
    seen = info ? std::optional<Observation>(Observation::of(*info)) : std::nullopt;
  }
  engine->local().settled(path, after);
  if (!conflict) KLOG_INFO("uploaded {} ({} bytes)", path, size);
  co_return outcome::Saved{seen, std::move(signature), after != before, !after.has_value()};
}

}  // namespace korvel_core::engine::upload
