#pragma once
// Quorvanta: the client of the Quorvanta HTTP API behind the `Remote` handle.
// One record per handle; copies share the HTTP client (and so its pooled
// connections) and the once-answered delta flag.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_core/remote/http.hpp"
#include "korvel_core/remote/stream.hpp"

namespace korvel_core::remote::quorvanta {

class WatchStream;

// Accept value of delta downloads, Content-Type of delta uploads, and what the
// server's "Accept-Post" lists when it takes delta uploads.
inline constexpr std::string_view delta_media_type = "application/vnd.quorvanta.delta.rdiff";

using Time = std::chrono::system_clock::time_point;
template <typename T>
using Result = boost::asio::awaitable<Expected<T, error::Error>>;

// A whole download: the record from the answer's headers and the body.
using Download = stream::Download;

// The server's block signature of its file and the SHA-256 of its content.
struct Signature {
  file::FileInfo info;
  stream::Bytes signature;
  std::array<std::uint8_t, 32> digest{};
};

// What a delta download gives: the signature, or the whole file when the
// server did not answer with the delta media type.
using DeltaAnswer = std::variant<Signature, Download>;

// The record of one path from an answer's headers; never fails.
file::FileInfo info_of(std::string_view path, const http::Headers& headers);

// "404 Not Found"; "<unknown status code>" for a code without a standard phrase.
std::string status_text(unsigned status);

class Quorvanta {
 public:
  // Configures the client; contacts nothing. Fails with Url for an address
  // that does not parse, Http when the HTTP client cannot be built.
  static Expected<Quorvanta, error::Error> make(std::string_view address, std::string token, bool insecure);
  // The same with other time-outs than the standard 10 s and 30 s.
  static Expected<Quorvanta, error::Error> make(std::string_view address, std::string token, bool insecure,
                                                http::Limits limits);

  // The version word of the server's "X-Powered-By"; needs no token.
  Result<std::string> probe() const;
  // A listing answer above 64 MiB is refused as invalid.
  Result<std::vector<file::FileInfo>> ls(std::string path) const;
  Result<file::FileInfo> stat(std::string path) const;
  Result<Download> cat(std::string path) const;
  // Bytes `first` to `last`, both included; a shorter answer is the caller's
  // to check, a longer one is refused (Http) once it passes the length.
  Result<stream::Bytes> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const;
  // `size`, the file's size as the caller last saw it, bounds the signature
  // answer by what a signature of such a file can take; without it a fixed
  // limit of 256 MiB applies. A longer answer is refused (Http).
  Result<DeltaAnswer> cat_delta(std::string path, std::optional<std::uint64_t> size = std::nullopt) const;
  // Refused (Http) above 16 MiB.
  Result<stream::Bytes> thumbnail(std::string path) const;
  // Uploads the stream; with a base time, the server refuses (precondition
  // failed) when its file changed after it. Gives the server's new time.
  Result<std::optional<Time>> save(std::string path, stream::ByteStreamPtr body,
                                   std::optional<Time> base) const;
  // Asks the server once per client; any failure counts as no.
  boost::asio::awaitable<bool> delta_supported() const;
  // `body` is an rdiff delta followed by the SHA-256 of the new content,
  // streamed (sent chunked) as it is computed; `copy_source` names the file
  // the delta was computed against when it is not `path` itself.
  Result<std::optional<Time>> save_delta(std::string path, stream::ByteStreamPtr body, Time base,
                                         std::optional<std::string> copy_source) const;
  Result<void> mkdir(std::string path) const;
  Result<void> rm(std::string path) const;
  Result<void> mv(std::string from, std::string to) const;
  // Opens the change stream, resuming after `last_event_id` when given.
  Result<WatchStream> watch(std::optional<std::string> last_event_id) const;
  Result<void> logout() const;

  bool insecure() const;

  struct State;

 private:
  explicit Quorvanta(std::shared_ptr<State> state) : s_(std::move(state)) {}
  std::shared_ptr<State> s_;
};

}  // namespace korvel_core::remote::quorvanta
