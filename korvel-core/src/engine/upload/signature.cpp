// Block signatures of content and of files.

#include "engine/upload/signature.hpp"

#include <fcntl.h>
#include <librsync.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/upload/rsync_job.hpp"
#include "korvel_core/fd.hpp"

namespace korvel_core::engine::upload {

namespace {

rs_job* begin() { return rs_sig_begin(block_length, strong_sum_length, RS_MD4_SIG_MAGIC); }

}  // namespace

std::optional<Signature> signature(std::span<const std::uint8_t> content) {
  if (content.size() < block_length) return std::nullopt;
  Signature out;
  out.reserve(12 + (content.size() / block_length + 1) * (4 + strong_sum_length));
  rsync_job::Job job(begin());
  // A signature job over bytes in memory cannot fail.
  (void)job.feed(content, true, [&](auto piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

Expected<std::optional<Signature>, IoError> signature_of_file(const std::filesystem::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(IoError::os(errno));

  Signature out;
  rsync_job::Job job(begin());
  auto sink = [&](std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  // Reads of a small file's whole length: a larger buffer would only be
  // zeroed and faulted in, once per upload.
  std::size_t piece = 256 * 1024;
  struct ::stat meta {};
  if (::fstat(fd.get(), &meta) == 0 && meta.st_size >= 0)
    piece = std::clamp<std::size_t>(static_cast<std::size_t>(meta.st_size), block_length, piece);
  std::vector<std::uint8_t> buf(piece);
  std::uint64_t total = 0;
  for (;;) {
    auto n = read_some(fd.get(), buf);
    if (!n) return unexpected(std::move(n).error());
    total += *n;
    if (auto fed = job.feed(std::span(buf.data(), *n), *n == 0, sink); !fed)
      return unexpected(IoError::with_text(EIO, "block signature: " + fed.error()));
    if (*n == 0) break;
  }
  if (total < block_length) return std::optional<Signature>();
  return std::optional<Signature>(std::move(out));
}

}  // namespace korvel_core::engine::upload
