#pragma once
// Remote: the one handle through which the rest of the program reaches the
// server, whichever backend serves the address; RemoteBuilder makes it from
// the saved session. Share it by reference counting: every operation takes it
// by const reference and any number may run at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvel_core/remote/quorvanta.hpp"
#include "korvel_core/remote/quorvanta/watch_stream.hpp"
#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/standing.hpp"

namespace korvel_core::remote {

using Time = std::chrono::system_clock::time_point;
template <typename T>
using Result = boost::asio::awaitable<Expected<T, error::Error>>;

class RemoteBuilder;

class Remote {
 public:
  using Backend = std::variant<quorvanta::Quorvanta, sftp::Sftp>;

  // `server` is the address as the user gave it, for the standing's words.
  explicit Remote(Backend backend, std::string server = {})
      : backend_(std::move(backend)), standing_(std::make_shared<standing::Standing>(std::move(server))) {}

  // Starts from the session saved in the data directory's configuration.
  static RemoteBuilder builder(const std::filesystem::path& data_dir);

  Result<std::string> probe() const;
  Result<std::vector<file::FileInfo>> ls(std::string dir) const;
  Result<file::FileInfo> stat(std::string path) const;
  Result<std::optional<Time>> save(std::string path, stream::ByteStreamPtr body,
                                   std::optional<Time> base) const;
  Result<stream::Download> cat(std::string path) const;
  Result<stream::Bytes> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const;
  Result<void> mkdir(std::string dir) const;
  Result<void> mv(std::string from, std::string to) const;
  Result<void> rm(std::string path) const;
  // Unsupported over SFTP, without any I/O.
  Result<quorvanta::WatchStream> watch(std::optional<std::string> last_event_id) const;
  // False over SFTP, without any I/O.
  boost::asio::awaitable<bool> delta_supported() const;
  // Unsupported over SFTP, without any I/O.
  Result<std::optional<Time>> save_delta(std::string path, stream::ByteStreamPtr body, Time base,
                                         std::optional<std::string> copy_source) const;
  Result<void> logout() const;

  // The HTTP backend, for the delta download and thumbnails that only it
  // offers; none for SFTP.
  const quorvanta::Quorvanta* quorvanta() const { return std::get_if<quorvanta::Quorvanta>(&backend_); }
  const sftp::Sftp* sftp() const { return std::get_if<sftp::Sftp>(&backend_); }

  // Whether the server answers the requests made through this handle (and
  // its copies), cannot be reached, or refused the session. Sign-out and
  // the answers that need no I/O do not count.
  standing::Standing& standing() const { return *standing_; }

 private:
  // Runs `call` on the backend and reports the outcome to the standing.
  template <typename Call>
  auto noted(Call call) const -> decltype(call(std::declval<const quorvanta::Quorvanta&>()));
  // What the standing learns from one request's failure (none: success).
  boost::asio::awaitable<void> judge(const error::Error* failure) const;

  Backend backend_;
  std::shared_ptr<standing::Standing> standing_;
};

class RemoteBuilder {
 public:
  RemoteBuilder() = default;
  RemoteBuilder(std::string url, std::string token, bool insecure)
      : url_(std::move(url)), token_(std::move(token)), insecure_(insecure) {}

  // A different address (byte for byte) forgets the token and the insecure
  // flag, so neither a token saved for one server nor the leave to skip its
  // certificate or host-key checks is ever carried over to another.
  RemoteBuilder url(std::string url) &&;
  RemoteBuilder token(std::string token) &&;

  // An address whose text before its first "://" is exactly "sftp" makes the
  // SFTP backend; anything else the HTTP client. Contacts nothing.
  Expected<Remote, error::Error> build() &&;

  const std::string& url() const& { return url_; }
  const std::string& token() const& { return token_; }
  bool insecure() const { return insecure_; }

 private:
  std::string url_;
  std::string token_;
  bool insecure_ = false;
};

}  // namespace korvel_core::remote
