// The delta fetch: a download that fetches only what the local base lacks.
// The server sends its block signature and the digest of its file; a delta
// of the base against that signature names the server's blocks the base
// already holds; those are copied from the base, the rest is fetched with
// ranged requests, and the result must match the digest.

#include <fcntl.h>
#include <librsync.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "engine/async_names.hpp"
#include "engine/delta/delta.hpp"
#include "engine/download/download_task.hpp"
#include "engine/upload/rsync_job.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine::download {

namespace {

constexpr std::string_view log_target = "korvel_core::engine::download";

constexpr std::uint64_t size_threshold = 1024 * 1024;
constexpr std::uint64_t merge_distance = 65536;
// A range longer than this is fetched in several requests, so no answer
// held in memory grows with the file.
constexpr std::uint64_t range_piece = 16 * 1024 * 1024;
// Buffer of the blocking pieces: base reads, copies, the digest.
constexpr std::size_t io_buffer = 1024 * 1024;

using Digest = std::array<std::uint8_t, 32>;

std::string io_text(int code) { return IoError::os(code).to_string(); }

struct Base {
  Fd fd;
  std::uint64_t size = 0;
};

// The copies the base can give: a delta of the base against the server's
// signature, computed from the file in pieces and read as it comes out.
Expected<std::vector<delta::Copy>, std::string> copies_of(int base, std::span<const std::uint8_t> signature) {
  auto loaded = rsync_job::LoadedSignature::load(signature);
  if (!loaded) return unexpected(std::move(loaded).error());
  rsync_job::Job job(rs_delta_begin(loaded->get()));
  delta::CopyReader reader;
  bool readable = true;
  auto sink = [&](std::span<const std::uint8_t> piece) { readable = reader.feed(piece) && readable; };
  std::vector<std::uint8_t> buf(io_buffer);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = pread_full(base, buf, offset);
    if (!n) return unexpected(n.error().to_string());
    offset += *n;
    if (auto fed = job.feed(std::span(buf.data(), *n), *n == 0, sink); !fed) return unexpected(std::move(fed.error()));
    if (*n == 0) break;
  }
  auto copies = std::move(reader).finish();
  if (!readable || !copies) return unexpected(std::string("unreadable delta"));
  return std::move(*copies);
}

// Places the base's bytes of every copy at the copy's offset in the part
// file; the parts past the server file's length are left out.
Expected<void, std::string> place_copies(int base, std::uint64_t base_size, int part,
                                         const std::vector<delta::Copy>& copies, std::uint64_t size) {
  std::vector<std::uint8_t> buf(io_buffer);
  for (const auto& c : copies) {
    if (c.length > base_size || c.position > base_size - c.length) return unexpected(std::string("copy out of bounds"));
    if (c.offset >= size) continue;
    std::uint64_t left = std::min(c.length, size - c.offset);
    std::uint64_t from = c.position, to = c.offset;
    while (left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto n = pread_full(base, std::span(buf.data(), want), from);
      if (!n) return unexpected(n.error().to_string());
      if (*n == 0) return unexpected(std::string("local base shrank"));
      if (auto w = pwrite_full(part, std::span(buf.data(), *n), to); !w) return unexpected(w.error().to_string());
      left -= *n;
      from += *n;
      to += *n;
    }
  }
  return {};
}

Expected<Digest, std::string> sha256_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return unexpected(std::string("sha256"));
  std::vector<std::uint8_t> buf(io_buffer);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = pread_full(fd, buf, offset);
    if (!n) return unexpected(n.error().to_string());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    offset += *n;
  }
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

// Steps of the assembly, each failure a reason to fall back.
boost::asio::awaitable<Expected<std::uint64_t, std::string>> assemble(Engine& engine, const path::RelPath& rel,
                                                                      const path::RelPath& server, Sink sink,
                                                                      std::uint64_t size, const Base& base,
                                                                      const remote::quorvanta::Signature& answer) {
  if (auto checked = delta::check_signature(answer.signature, size); !checked) co_return unexpected(checked.error());
  const int base_fd = base.fd.get();
  const auto* signature = &answer.signature;
  // Filled in place: a result returned through the pool's job draws a false
  // warning from this compiler in optimised builds.
  Expected<std::vector<delta::Copy>, std::string> copies = unexpected(std::string("no delta"));
  auto* into = &copies;
  co_await runtime::spawn_blocking(engine.runtime(), [base_fd, signature, into, size] {
    *into = copies_of(base_fd, *signature);
    if (*into) **into = delta::with_twins(std::move(**into), *signature, size);
  });
  if (!copies) co_return unexpected(std::move(copies).error());

  const auto ranges = delta::missing_ranges(*copies, size, merge_distance);
  std::uint64_t missing = 0;
  for (const auto& r : ranges) missing += r.end - r.start;
  // Both sides fit: missing <= size, and the products are taken in 128 bits.
  if (static_cast<unsigned __int128>(missing) * 10 > static_cast<unsigned __int128>(size) * 6)
    co_return unexpected(fmt::format("{} of {} bytes missing", missing, size));

  const int part = sink.part;
  const std::uint64_t base_size = base.size;
  const auto* list = &*copies;
  auto placed = co_await runtime::spawn_blocking(engine.runtime(), [base_fd, base_size, part, list, size] {
    return place_copies(base_fd, base_size, part, *list, size);
  });
  if (!placed) co_return unexpected(std::move(placed).error());

  auto& activity = *engine.activity();
  for (const auto& r : ranges) {
    for (std::uint64_t start = r.start; start < r.end;) {
      const std::uint64_t end = std::min(r.end, start + std::min(range_piece, r.end - start));
      auto bytes = co_await engine.remote()->cat_range(server.as_file(), start, end - 1);
      if (!bytes) co_return unexpected(IoError(std::move(bytes).error()).to_string());
      // The client leaves the answer's length to its caller: a server whose
      // file got shorter answers a range cut at its end.
      if (bytes->size() != end - start) co_return unexpected(std::string("short range"));
      activity.wire(sink.transfer, bytes->size());
      if (auto w = pwrite_full(part, *bytes, start); !w) co_return unexpected(w.error().to_string());
      start = end;
    }
  }
  if (::ftruncate(part, static_cast<off_t>(size)) != 0) co_return unexpected(io_text(errno));

  auto digest = co_await runtime::spawn_blocking(engine.runtime(), [part] { return sha256_of(part); });
  if (!digest) co_return unexpected(std::move(digest).error());
  if (*digest != answer.digest) co_return unexpected(std::string("checksum mismatch"));
  KLOG_INFO("delta {} ({} of {} bytes fetched)", rel, missing, size);
  co_return missing;
}

}  // namespace

boost::asio::awaitable<Expected<DeltaResult, Failure>> fetch_delta(
    std::shared_ptr<Engine> engine, const path::RelPath& rel, const path::RelPath& server, Sink sink,
    model::Observation seen, std::optional<std::filesystem::path> base_path) {
  if (seen.size < size_threshold) {
    KLOG_DEBUG("delta {}: {} bytes is below the threshold", rel, seen.size);
    co_return DeltaResult(NotPossible{});
  }
  const auto path = base_path ? *base_path : engine->local().cache_root() / rel.str();
  Base base;
  base.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct ::stat meta {};
  if (!base.fd || ::fstat(base.fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode)) {
    KLOG_DEBUG("delta {}: no local base", rel);
    co_return DeltaResult(NotPossible{});
  }
  base.size = static_cast<std::uint64_t>(meta.st_size);
  if (base.size == 0) {
    KLOG_DEBUG("delta {}: empty local base", rel);
    co_return DeltaResult(NotPossible{});
  }

  auto& activity = *engine->activity();
  activity.mode(sink.transfer, activity::delta);
  const auto* quorvanta = engine->remote()->quorvanta();
  if (!quorvanta) {
    KLOG_DEBUG("delta {}: {}", rel, remote::error::Error(remote::error::Unsupported{}));
    co_return DeltaResult(NotPossible{});
  }
  auto answer = co_await quorvanta->cat_delta(server.as_file(), seen.size);
  if (!answer) {
    KLOG_DEBUG("delta {}: {}", rel, answer.error());
    co_return DeltaResult(NotPossible{});
  }
  if (auto* whole = std::get_if<remote::stream::Download>(&*answer)) {
    activity.mode(sink.transfer, activity::whole_file);
    auto written = co_await write_body(*engine, std::move(*whole), sink, nullptr);
    if (!written) co_return unexpected(std::move(written).error());
    co_return DeltaResult(std::move(*written));
  }
  auto& signature = std::get<remote::quorvanta::Signature>(*answer);
  activity.wire(sink.transfer, signature.signature.size() + signature.digest.size());
  auto assembled = co_await assemble(*engine, rel, server, sink, seen.size, base, signature);
  if (!assembled) {
    KLOG_DEBUG("delta {}: {}", rel, assembled.error());
    co_return DeltaResult(NotPossible{});
  }
  sink.progress->send(Progress{seen.size, status::Running{}});
  co_return DeltaResult(Completed{seen.size, std::move(signature.info)});
}

}  // namespace korvel_core::engine::download
