// The comparison of a local file, or of what uploads sent, with the server's
// file of the same path, by size and then by SHA-256.

#include "engine/upload/same_content.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <variant>
#include <vector>

#include "engine/async_names.hpp"
#include "korvel_core/engine/engine.hpp"
#include "engine/ledger/ledger.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine::upload {
namespace {

namespace fs = std::filesystem;
using Time = std::chrono::system_clock::time_point;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const void* data, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  Expected<Digest, IoError> finish() {
    Digest out{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
      return unexpected(IoError::with_text(EIO, "compare: digest failed"));
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Runs on the blocking pool.
struct FileDigest {
  fs::path file;
  Expected<Digest, IoError> operator()() const noexcept {
    try {
      const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) return unexpected(IoError::os(errno));
      Sha256 sha;
      std::vector<std::uint8_t> buf(256 * 1024);
      for (;;) {
        auto n = read_some(fd.get(), buf);
        if (!n) return unexpected(std::move(n).error());
        if (*n == 0) break;
        sha.update(buf.data(), *n);
      }
      return sha.finish();
    } catch (const std::bad_alloc&) {
      return unexpected(IoError::with_text(ENOMEM, "compare: out of memory"));
    }
  }
};

// Not a coroutine itself: g++ 12 destroys a temporary of a co_await
// expression twice.
runtime::Task<Expected<Digest, IoError>> file_digest(const Engine& engine, fs::path file) {
  return runtime::spawn_blocking(engine.runtime(), FileDigest{std::move(file)});
}

// The server's content as far as the comparison needs it: its digest, none
// when it is known to differ from ours or cannot be had at a bounded cost.
struct Theirs {
  std::optional<Digest> digest;
  std::optional<Time> mtime;  // of the content digested, as the answer gave it
};

// The digest of a downloaded body; none for one that is not `size` bytes
// long (reading stops past it).
runtime::Task<Expected<Theirs, IoError>> body_digest(remote::stream::Download whole, std::uint64_t size) {
  Sha256 sha;
  std::uint64_t seen = 0;
  while (auto chunk = co_await whole.body->next()) {
    if (!*chunk) co_return unexpected(std::move(*chunk).error());
    seen += (*chunk)->size();
    if (seen > size) co_return Theirs{};
    sha.update((*chunk)->data(), (*chunk)->size());
  }
  if (seen != size) co_return Theirs{};
  auto digest = sha.finish();
  if (!digest) co_return unexpected(std::move(digest).error());
  co_return Theirs{*digest, whole.info.mtime};
}

// A file gone from the server meanwhile holds nothing of ours.
template <typename T>
Expected<Theirs, IoError> failure(Expected<T, remote::error::Error> answer) {
  if (answer.error().template is<remote::error::NotFound>()) return Theirs{};
  return unexpected(IoError(std::move(answer).error()));
}

// The server's digest of its file, or the file itself hashed here.
runtime::Task<Expected<Theirs, IoError>> their_digest(const Engine& engine, const path::RelPath& path,
                                                      std::uint64_t size) {
  const auto& remote = *engine.remote();
  const auto* quorvanta = remote.quorvanta();
  if (quorvanta && size >= digest_threshold) {
    auto answer = co_await quorvanta->cat_delta(path.as_file(), size);
    if (!answer) co_return failure(std::move(answer));
    if (auto* sig = std::get_if<remote::quorvanta::Signature>(&*answer))
      co_return Theirs{sig->digest, sig->info.mtime};
    // The server sends the file instead of its digest.
    if (size > whole_compare_limit) co_return Theirs{};
    co_return co_await body_digest(std::get<remote::stream::Download>(std::move(*answer)), size);
  }
  if (size > whole_compare_limit) co_return Theirs{};
  auto whole = co_await remote.cat(path.as_file());
  if (!whole) co_return failure(std::move(whole));
  co_return co_await body_digest(std::move(*whole), size);
}

class Recording final : public remote::stream::ByteStream {
 public:
  Recording(remote::stream::ByteStreamPtr body, ledger::Ledger::SentRecorder record)
      : body_(std::move(body)), record_(std::move(record)) {}

  boost::asio::awaitable<std::optional<remote::stream::Chunk>> next() override {
    auto chunk = co_await body_->next();
    if (chunk && *chunk) {
      sha_.update((*chunk)->data(), (*chunk)->size());
      length_ += (*chunk)->size();
    } else if (!chunk && record_) {
      if (auto digest = sha_.finish()) record_(length_, sqlite::Blob(digest->begin(), digest->end()));
      record_ = nullptr;
    }
    co_return chunk;
  }

 private:
  remote::stream::ByteStreamPtr body_;
  ledger::Ledger::SentRecorder record_;
  Sha256 sha_;
  std::uint64_t length_ = 0;
};

}  // namespace

remote::stream::ByteStreamPtr recording(remote::stream::ByteStreamPtr body, ledger::Ledger::SentRecorder record) {
  if (!record) return body;
  return std::make_unique<Recording>(std::move(body), std::move(record));
}

runtime::Task<Expected<bool, IoError>> sent_from_here(std::shared_ptr<Engine> engine, path::RelPath path,
                                                      remote::file::FileInfo found, std::optional<TheirDigest> known,
                                                      SentWhich which) {
  if (found.is_dir || !found.size) co_return false;
  std::vector<ledger::Ledger::Sent> sent;
  {
    auto guard = engine->ledger();
    sent = guard->ledger.sent_to(path);
  }
  if (which == SentWhich::last && sent.size() > 1) sent.resize(1);
  std::erase_if(sent, [&](const auto& s) { return s.size != *found.size; });
  if (sent.empty()) co_return false;
  std::optional<Digest> digest;
  if (known && known->size == *found.size && known->mtime && known->mtime == found.mtime) digest = known->digest;
  if (!digest) {
    auto theirs = co_await their_digest(*engine, path, *found.size);
    if (!theirs) co_return unexpected(std::move(theirs).error());
    if (!theirs->digest) co_return false;
    digest = theirs->digest;
  }
  for (const auto& s : sent)
    if (std::equal(s.digest.begin(), s.digest.end(), digest->begin(), digest->end())) co_return true;
  co_return false;
}

runtime::Task<Expected<std::optional<model::Observation>, IoError>> same_on_server(
    std::shared_ptr<Engine> engine, path::RelPath path, fs::path file, std::uint64_t size,
    std::optional<TheirDigest>* theirs_out) {
  using Found = std::optional<model::Observation>;
  // The size alone tells most differences apart, without any content travelling.
  auto info = co_await engine->remote()->stat(path.as_file());
  if (!info) {
    if (info.error().is<remote::error::NotFound>()) co_return Found{};
    co_return unexpected(IoError(std::move(info).error()));
  }
  if (info->is_dir || info->size != size) co_return Found{};
  auto theirs = co_await their_digest(*engine, path, size);
  if (!theirs) co_return unexpected(std::move(theirs).error());
  if (!theirs->digest) co_return Found{};
  if (theirs_out) *theirs_out = TheirDigest{*theirs->digest, size, theirs->mtime ? theirs->mtime : info->mtime};
  auto ours = co_await file_digest(*engine, file);
  if (!ours) co_return unexpected(std::move(ours).error());
  if (*ours != *theirs->digest) co_return Found{};
  co_return model::Observation::make(size, theirs->mtime ? theirs->mtime : info->mtime);
}

}  // namespace korvel_core::engine::upload
