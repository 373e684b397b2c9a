// The replay of a save plan: delta upload, full upload with folders made on
// demand, and conflicted copies.
//
// A delta is computed twice, both times streaming from the file: once to
// learn whether it is smaller than the file (only then is it worth sending),
// once more while it is sent, with the SHA-256 of the content it was computed
// from. Neither pass holds the file, its base or its delta, so memory stays
// flat whatever the file's size. Both run on the blocking pool.

#include "engine/upload/upload.hpp"

#include <fcntl.h>
#include <librsync.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <variant>
#include <vector>

#include "engine/async_names.hpp"
#include "engine/gates/gates.hpp"
#include "engine/notices.hpp"
#include "engine/play/play.hpp"
#include "engine/state/state.hpp"
#include "engine/upload/rsync_job.hpp"
#include "engine/upload/same_content.hpp"
#include "engine/upload/signature.hpp"
#include "korvel_core/async/mutex.hpp"
#include "korvel_core/async/oneshot.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/file_stream.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/remote.hpp"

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
  // The size of the content the body carried, which the server now holds.
  std::optional<std::uint64_t> size;
};
struct Conflict {};
struct NotUsed {};
using DeltaResult = std::variant<Uploaded, Conflict, NotUsed>;
using FullResult = std::variant<Uploaded, Conflict, IoError>;

Time epoch_plus(std::uint64_t seconds) { return Time{} + std::chrono::seconds(seconds); }

// The ledger's record of what an upload of `path` sends, which also keeps
// the size of that content for the upload's outcome. Set on the transfer's
// thread as the body ends; read once the answer is in.
struct SentSize {
  std::shared_ptr<std::atomic<std::uint64_t>> size = std::make_shared<std::atomic<std::uint64_t>>(unknown);

  static constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();

  ledger::Ledger::SentRecorder recorder(Engine& engine, const RelPath& path) const {
    return [ledger = engine.ledger()->ledger.sent_recorder(path), size = size](std::uint64_t n,
                                                                               const sqlite::Blob& digest) {
      size->store(n, std::memory_order_release);
      if (ledger) ledger(n, digest);
    };
  }
  std::optional<std::uint64_t> get() const {
    const auto n = size->load(std::memory_order_acquire);
    return n == unknown ? std::nullopt : std::optional(n);
  }
};

Mtime mtime_of(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

// The length of the delta of the file against the signature, when it can be
// computed and is below `limit`.
std::optional<std::uint64_t> delta_length(const rsync_job::LoadedSignature& sig, const fs::path& file,
                                          std::uint64_t limit) noexcept {
  try {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    rsync_job::Job job(rs_delta_begin(sig.get()));
    std::uint64_t length = 0;
    auto sink = [&](std::span<const std::uint8_t> piece) { length += piece.size(); };
    std::vector<std::uint8_t> buf(read_piece);
    for (;;) {
      auto n = read_some(fd.get(), buf);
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
  DeltaBody(runtime::Handle rt, std::shared_ptr<const rsync_job::LoadedSignature> sig, Fd fd,
            ledger::Ledger::SentRecorder record)
      : rt_(rt), sig_(std::move(sig)), fd_(std::move(fd)), job_(rs_delta_begin(sig_->get())),
        sha_(EVP_MD_CTX_new()), record_(std::move(record)) {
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
        auto n = read_some(fd_.get(), buf_);
        if (!n) return fail(std::move(n).error());
        if (*n > 0 && EVP_DigestUpdate(sha_, buf_.data(), *n) != 1)
          return fail(IoError::with_text(EIO, "delta: digest failed"));
        read_ += *n;
        if (auto fed = job_.feed(std::span(buf_.data(), *n), *n == 0, sink); !fed)
          return fail(IoError::with_text(EIO, "delta: " + fed.error()));
        if (*n == 0) {
          unsigned char digest[EVP_MAX_MD_SIZE];
          unsigned int len = 0;
          if (EVP_DigestFinal_ex(sha_, digest, &len) != 1 || len != 32)
            return fail(IoError::with_text(EIO, "delta: digest failed"));
          out.insert(out.end(), digest, digest + len);
          // The content the server builds is what was read here: recorded
          // before the last chunk leaves (see `recording`).
          if (record_) record_(read_, sqlite::Blob(digest, digest + len));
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
  ledger::Ledger::SentRecorder record_;
  std::uint64_t read_ = 0;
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

using SignatureSender = async::oneshot::Sender<std::optional<play::Signature>>;

runtime::Task<void> sign_into(runtime::Handle rt, fs::path file, SignatureSender out) {
  auto job = runtime::spawn_blocking(rt, SignatureJob{std::move(file)});
  auto signature = co_await std::move(job);
  std::move(out).send(std::move(signature));
}

// The block signature of the file, computed on the blocking pool while the
// upload runs: a small file's upload then ends as soon as the server has
// answered, its play's slot not held for one more trip through the pool.
// Taken only when the file did not change from before the upload until
// after the signature was read (see `replay_save`).
class Signing {
 public:
  Signing(const Engine& engine, fs::path file) {
    auto [sender, receiver] = async::oneshot::channel<std::optional<play::Signature>>();
    receiver_.emplace(std::move(receiver));
    runtime::spawn(engine.runtime(), sign_into(engine.runtime(), std::move(file), std::move(sender)));
  }

  runtime::Task<std::optional<play::Signature>> take() {
    auto got = co_await receiver_->wait();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

 private:
  std::optional<async::oneshot::Receiver<std::optional<play::Signature>>> receiver_;
};

runtime::Task<DeltaResult> upload_delta(std::shared_ptr<Engine> engine, const std::optional<Observation>& known,
                                        const RelPath& path, const fs::path& file,
                                        const std::optional<RelPath>& base, std::uint64_t id) {
  const RelPath& signed_path = base ? *base : path;
  std::optional<sqlite::Blob> stored;
  std::optional<Time> expected;
  // The version the delta applies to first: without one (a new file) there
  // is no delta, and the stored signature is not read at all.
  if (base) {
    auto guard = engine->ledger();
    auto& seen = guard->ledger.observations;
    if (auto it = seen.find(*base); it != seen.end()) expected = epoch_plus(it->second.time);
  } else if (known) {
    expected = epoch_plus(known->time);
  }
  if (!expected) co_return NotUsed{};
  {
    auto guard = engine->ledger();
    stored = guard->ledger.sign_get(signed_path);
  }
  if (!stored) co_return NotUsed{};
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
  if (!fd) co_return NotUsed{};
  const std::uint64_t body_length = *measured.length + 32;
  engine->activity()->mode(id, activity::delta);
  engine->activity()->wire(id, body_length);
  const SentSize sent_size;
  auto body = std::make_unique<DeltaBody>(engine->runtime(), std::move(measured.sig), std::move(fd),
                                          sent_size.recorder(*engine, path));
  engine->notices().expect(path);
  auto sent = co_await remote.save_delta(path.as_file(), std::move(body), *expected, std::move(copy_source));
  if (sent) {
    KLOG_INFO("delta {} ({} bytes for {})", path, body_length, measured.size);
    co_return Uploaded{*sent, sent_size.get()};
  }
  if (refused(sent.error())) engine->notices().withdraw(path);
  // Against another file, the server weighs that file's time: a base that
  // changed since its signature was taken (an upload of its own still
  // running, say) says nothing of this path, and the whole upload that
  // follows carries the path's own precondition. Taken for a conflict, it
  // would leave the path to a server version that may not even exist.
  if (sent.error().is<remote::error::PreconditionFailed>() && !base) co_return Conflict{};
  KLOG_DEBUG("delta {}: {}", path, sent.error());
  co_return NotUsed{};
}

runtime::Task<FullResult> upload_full(std::shared_ptr<Engine> engine, Time expected, const RelPath& path,
                                      const fs::path& file, std::uint64_t id) {
  const auto& remote = *engine->remote();
  const SentSize sent_size;
  const auto recorder = sent_size.recorder(*engine, path);
  auto body = file_stream(file);
  if (!body) co_return std::move(body).error();
  engine->activity()->mode(id, activity::whole_file);
  {
    std::error_code ec;
    auto length = fs::file_size(file, ec);
    engine->activity()->wire(id, ec ? 0 : length);
  }
  engine->notices().expect(path);
  auto sent = co_await remote.save(path.as_file(), recording(std::move(*body), recorder), expected);
  if (sent) co_return Uploaded{*sent, sent_size.get()};
  const auto& error = sent.error();
  if (refused(error)) engine->notices().withdraw(path);
  if (error.is<remote::error::PreconditionFailed>()) co_return Conflict{};
  if (!error.is<remote::error::PermissionDenied>() && !error.is<remote::error::NotFound>())
    co_return IoError(std::move(sent).error());

  // Taken for missing parent folders: made from the top down, then one retry.
  std::vector<RelPath> folders;
  for (RelPath dir = path.parent_or_root(); !dir.is_root(); dir = dir.parent_or_root()) folders.push_back(dir);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    engine->notices().expect(*it);
    auto made = co_await remote.mkdir(it->as_dir());
    if (!made) {
      if (refused(made.error())) engine->notices().withdraw(*it);
      KLOG_DEBUG("mkdirs {}: {}", *it, made.error());
    }
  }
  body = file_stream(file);
  if (!body) co_return std::move(body).error();
  engine->notices().expect(path);
  sent = co_await remote.save(path.as_file(), recording(std::move(*body), recorder), expected);
  if (sent) co_return Uploaded{*sent, sent_size.get()};
  if (refused(sent.error())) engine->notices().withdraw(path);
  if (sent.error().is<remote::error::PreconditionFailed>()) co_return Conflict{};
  co_return IoError(std::move(sent).error());
}

// Replaces the server's file at `path` with `file` when the server's file
// is content an upload of ours sent (see `sent_from_here`); Conflict when it
// is not ours, or changed again meanwhile.
runtime::Task<FullResult> over_our_own(std::shared_ptr<Engine> engine, const RelPath& path, const fs::path& file,
                                       std::uint64_t id, std::optional<TheirDigest> known, SentWhich which) {
  auto info = co_await engine->remote()->stat(path.as_file());
  if (!info) {
    if (info.error().is<remote::error::NotFound>()) co_return Conflict{};
    co_return IoError(std::move(info).error());
  }
  if (!info->mtime) co_return Conflict{};
  const Time theirs = *info->mtime;
  auto ours = co_await sent_from_here(engine, path, *info, known, which);
  if (!ours) co_return std::move(ours).error();
  if (!*ours) co_return Conflict{};
  KLOG_INFO("{}: the server holds an earlier upload of ours, replacing it", path);
  co_return co_await upload_full(engine, theirs, path, file, id);
}

// How the cache copy of `path` stands to the bytes whose upload met the
// conflict (`size` bytes, modified at `before`). Asked under the state lock,
// which a handle's opening for writing and every recorded write take before
// they reach the file.
enum class Since {
  untouched,  // as it was, and nothing more is on its way to it
  written,    // open for writing, or written since: its bytes are not final
  journaled,  // as it was, but writes of it still wait in the journal
};

Since since(const state::State& s, const RelPath& path, const fs::path& file, std::uint64_t size,
            const Mtime& before) {
  if (s.journal.writers.contains(path)) return Since::written;
  struct ::stat meta {};
  if (::lstat(file.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) return Since::written;
  if (static_cast<std::uint64_t>(meta.st_size) != size || mtime_of(file) != before) return Since::written;
  // Those writes would be planned for the path once its bytes have moved
  // away, and until then make it read as local content that is not there.
  for (const auto& [t, op] : s.journal.pending)
    for (const RelPath* p : state::op_paths(op))
      if (*p == path) return Since::journaled;
  return Since::untouched;
}

Expected<void, IoError> copy_content(const fs::path& from, const fs::path& to) noexcept {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return unexpected(IoError::os(ec.value()));
  return {};
}

// A conflict met before the cache copy's bytes are final: tried again once
// they are (its writers gone, its writes planned).
play::Outcome not_yet(Engine& engine, const RelPath& path, Since now, std::uint64_t id) {
  KLOG_INFO("conflict on {}: the file is being written, its conflicted copy waits", path);
  engine.activity()->finish(id, unexpected(std::string("the file is being written")));
  return outcome::Deferred{.writers = now == Since::written};
}

// Our version goes up under a conflicted copy's name, and the path is left
// to the server's version. What goes up is a copy of the cache file's bytes,
// taken once nobody writes it: the cache file itself may be opened and
// written again meanwhile, and then it keeps its name, its bytes and its old
// base, so that its next save meets the server's version as a conflict too.
runtime::Task<play::Outcome> divert(std::shared_ptr<Engine> engine, const RelPath& path, const fs::path& file,
                                    std::uint64_t size, Mtime before, std::uint64_t id) {
  if (auto now = since(*engine->state(), path, file, size, before); now != Since::untouched)
    co_return not_yet(*engine, path, now, id);
  std::optional<Observation> remote_seen;
  if (auto info = co_await engine->remote()->stat(path.as_file())) remote_seen = Observation::of(*info);
  RelPath copy = co_await conflict_target(engine, path);
  const fs::path copied = engine->local().cache_root() / copy.str();
  auto made = co_await runtime::spawn_blocking(engine->runtime(), [&] { return copy_content(file, copied); });
  auto drop_copy = [&] {
    std::error_code ec;
    fs::remove(copied, ec);
  };
  if (!made) {
    drop_copy();
    engine->activity()->finish(id, unexpected(made.error().to_string()));
    co_return outcome::Failed{std::move(made).error()};
  }
  if (auto now = since(*engine->state(), path, file, size, before); now != Since::untouched) {
    drop_copy();
    co_return not_yet(*engine, path, now, id);
  }
  KLOG_WARN("conflict on {}: uploading as {}", path, copy);
  auto up = co_await upload_full(engine, Time{}, copy, copied, id);
  if (auto* e = std::get_if<IoError>(&up)) {
    drop_copy();
    engine->activity()->finish(id, unexpected(e->to_string()));
    co_return outcome::Failed{std::move(*e)};
  }
  if (std::holds_alternative<Conflict>(up)) {
    drop_copy();
    const std::string text = "conflict copy was preempted";
    engine->activity()->finish(id, unexpected(text));
    co_return outcome::Failed{IoError::with_text(EIO, text)};
  }
  engine->activity()->finish(id, {});
  {
    // Under the state lock, no write can be recorded between the look and
    // the move: one that comes after finds the path empty.
    auto guard = engine->state();
    if (since(*guard, path, file, size, before) != Since::untouched) {
      KLOG_INFO("{} was written while its conflicted copy went up: it keeps the newer content", path);
      remote_seen.reset();
    } else if (auto moved = engine->local().relocate(path, copy); !moved) {
      KLOG_WARN("move conflicted copy {} -> {}: {}", path, copy, moved.error());
      // The cache still holds our version under the path: recording the
      // server's version for it would pass ours off as theirs. Left as it
      // was, the path's next read fetches the server's version.
      remote_seen.reset();
    }
  }
  // The path's file, moved over the copy of its own bytes, or that copy.
  const auto modified = mtime_of(copied);
  auto signature = co_await signature_later(*engine, copied);
  engine->local().settled(copy, modified);
  KLOG_INFO("uploaded {} ({} bytes)", copy, size);
  std::optional<Observation> copy_seen;
  if (auto t = std::get<Uploaded>(up).mtime) copy_seen = Observation::make(size, *t);
  co_return outcome::Diverted{remote_seen, copy_seen, std::move(copy), std::move(signature)};
}

// The copy was moved or removed since the plan was made: nothing went up,
// and the sync state follows the content to where it is now, if anywhere.
play::Outcome moved_on() { return outcome::Saved{std::nullopt, std::nullopt, true, true}; }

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
  const std::string mark = attempt == 0 ? fmt::format(" (conflicted copy from {})", device)
                                        : fmt::format(" (conflicted copy from {} {})", device, attempt + 1);
  // A copy of a long name must still be a name the server and the cache
  // folder can hold: the stem gives up its end (whole characters), and the
  // extension too when it alone leaves no room.
  if (stem.size() + mark.size() + ext.size() > NAME_MAX && mark.size() < NAME_MAX) {
    if (mark.size() + ext.size() >= NAME_MAX) {
      stem = name;
      ext = {};
    }
    stem = remote::names::cut(stem, NAME_MAX - mark.size() - ext.size());
  }
  return fmt::format("{}{}{}", stem, mark, ext);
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
    if (err == ENOENT) co_return moved_on();
    co_return outcome::Failed{IoError::os(err)};
  }
  if (!S_ISREG(meta.st_mode)) {
    KLOG_WARN("upload {}: the cache entry is not a regular file anymore", path);
    co_return outcome::Saved{};
  }
  const auto size = static_cast<std::uint64_t>(meta.st_size);
  const Mtime before = mtime_of(file);
  // A write between the size's look and the time's would pass unseen below
  // (the time already includes it) while the body carries its bytes: the
  // server's state is then asked for at the end, as for a later write.
  struct ::stat again {};
  const bool raced = ::lstat(file.c_str(), &again) != 0 || again.st_size != meta.st_size ||
                     again.st_mtim.tv_sec != meta.st_mtim.tv_sec || again.st_mtim.tv_nsec != meta.st_mtim.tv_nsec;
  const Time expected = known ? epoch_plus(known->time) : Time{};
  const auto id = engine->activity()->begin(path.as_file(), activity::upload, size);
  // The signature is kept for the next save of the file to go as a delta,
  // which only a Quorvanta server takes: over SFTP it would be read and
  // hashed, the whole file, for nothing.
  std::optional<Signing> signing;
  if (!raced && engine->remote()->quorvanta()) signing.emplace(*engine, file);

  std::optional<Time> mtime;
  std::optional<std::uint64_t> stored_size;
  bool conflict = false;
  // Someone else's change was reported since this run last knew the file:
  // the server cannot refuse a version of the same second and size as the
  // one named below, so the content decides instead.
  const auto since = engine->notices().mark();
  const bool doubted = known && engine->notices().doubted(path);
  auto delta = doubted ? DeltaResult{Conflict{}} : co_await upload_delta(engine, known, path, file, base, id);
  if (auto* up = std::get_if<Uploaded>(&delta)) {
    mtime = up->mtime;
    stored_size = up->size;
  } else if (std::holds_alternative<Conflict>(delta)) {
    conflict = true;
  } else {
    auto full = co_await upload_full(engine, expected, path, file, id);
    if (auto* e = std::get_if<IoError>(&full)) {
      engine->activity()->finish(id, unexpected(e->to_string()));
      // Gone between the look above and the opening of its body: as if the
      // look had found nothing. A retry would only find that.
      struct ::stat now {};
      if (e->kind() == IoError::Kind::NotFound && ::lstat(file.c_str(), &now) != 0 && errno == ENOENT)
        co_return moved_on();
      co_return outcome::Failed{std::move(*e)};
    }
    if (auto* up = std::get_if<Uploaded>(&full)) {
      mtime = up->mtime;
      stored_size = up->size;
    }
    conflict = std::holds_alternative<Conflict>(full);
  }
  std::optional<Observation> seen;
  if (conflict) {
    // The server's file may be our own upload, stored while its answer was
    // lost (the same precondition failed again on the replay, or a new file
    // found its path taken by itself): only different content is a conflict.
    std::optional<TheirDigest> theirs;
    auto same = co_await same_on_server(engine, path, file, size, &theirs);
    if (!same) {
      engine->activity()->finish(id, unexpected(same.error().to_string()));
      co_return outcome::Failed{std::move(same).error()};
    }
    if (!*same) {
      // Not this content, but maybe an earlier upload of ours whose answer
      // was lost, or a doubt raised by a report that was ours after all:
      // that version is replaced, under its own precondition.
      auto over = co_await over_our_own(engine, path, file, id, theirs, which_sent(doubted));
      if (auto* e = std::get_if<IoError>(&over)) {
        engine->activity()->finish(id, unexpected(e->to_string()));
        co_return outcome::Failed{std::move(*e)};
      }
      if (auto* up = std::get_if<Uploaded>(&over)) {
        conflict = false;
        mtime = up->mtime;
        stored_size = up->size;
        engine->notices().settle(path, since);
      }
    }
    if (conflict && !*same) {
      auto diverted = co_await divert(engine, path, file, size, before, id);
      // Until the copy is made, the next try must meet the doubt again.
      if (std::holds_alternative<outcome::Diverted>(diverted.v)) engine->notices().settle(path, since);
      co_return diverted;
    }
    if (*same) {
      engine->notices().settle(path, since);
      seen = *same;
      KLOG_INFO("{} is on the server already ({} bytes)", path, size);
    }
  }
  if (!conflict && mtime) {
    seen = Observation::make(size, *mtime);
  }

  engine->activity()->finish(id, {});
  std::optional<play::Signature> signature;
  if (signing) signature = co_await signing->take();
  const Mtime after = mtime_of(file);
  const bool changed = raced || after != before;
  if (changed) {
    // Written to while it went up: the size before is not what the body
    // carried (a removal guarded by a wrong size would spare our own file),
    // and no signature of content the server may not hold is kept. The
    // version stored is the body's length at the answer's time. Not the
    // server's state asked for now: another client's version landed since
    // would be taken for ours, and the next save would replace it unread.
    signature.reset();
    if (!conflict && mtime && stored_size) {
      seen = Observation::make(*stored_size, *mtime);
    } else if (auto info = co_await engine->remote()->stat(path.as_file())) {
      seen = Observation::of(*info);
    } else {
      seen = std::nullopt;
    }
  }
  engine->local().settled(path, after);
  if (!conflict) KLOG_INFO("uploaded {} ({} bytes)", path, size);
  // What the mount showed of the file until now stays: a program that
  // noted its time (a build, a version control's index) must not find it
  // changed by its upload.
  std::optional<std::chrono::system_clock::time_point> shown;
  if (!changed && seen && after) shown = std::chrono::file_clock::to_sys(*after);
  co_return outcome::Saved{seen, std::move(signature), changed, !after.has_value(), shown};
}

}  // namespace korvel_core::engine::upload
