#pragma once
// Sftp: the backend for servers named by an "sftp://" address. It keeps one
// SSH connection with its SFTP session, made by the first operation that needs
// it and shared by every operation after it while it stays up; once it has
// ended, the next operation connects again. Copies of a record share the
// connection.
//
// The file operations are not served over SFTP yet: they answer that the
// transport does not offer them, without connecting.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_core/remote/sftp/address.hpp"
#include "korvel_core/remote/sftp/settings.hpp"
#include "korvel_core/remote/stream.hpp"

namespace korvel_core::remote::sftp {

using Time = std::chrono::system_clock::time_point;
template <typename T>
using Result = boost::asio::awaitable<Expected<T, error::Error>>;

// "sftp: " followed by this is what the file operations answer for now.
inline constexpr std::string_view unavailable = "the SFTP transport is not available in this build";

class Client;

class Sftp {
 public:
  // Reads the address (host required, port 22 unless given, the user as
  // written, the folder relative to the login folder) and finds the user's
  // ".ssh" folder in the password database. Opens no connection.
  static Expected<Sftp, error::Error> make(std::string_view address, bool insecure);

  // The same from its parts: the key folder as given, and the clocks that
  // watch the connection.
  Sftp(Address address, std::optional<std::filesystem::path> ssh_dir, bool insecure, Clocks clocks = {});

  const std::string& host() const { return address_.host; }
  std::uint16_t port() const { return address_.port; }
  const std::string& user() const { return address_.user; }
  const std::string& root() const { return address_.root; }
  const std::optional<std::filesystem::path>& ssh_dir() const { return ssh_dir_; }
  bool insecure() const { return insecure_; }

  // The path sent to the server for a server path.
  std::string remote(std::string_view server_path) const { return remote_path(address_.root, server_path); }

  // The shared SFTP session: the cached one while its connection is up,
  // else a new connection (host-key check, sign-in, "sftp" subsystem,
  // SFTP start). Callers that arrive while a connection is being made wait
  // for it and share it; a failure goes to its caller only, and the next
  // call tries again.
  Result<std::shared_ptr<Client>> session() const;

  // Connects (or reuses the connection) and answers "sftp".
  Result<std::string> probe() const;
  Result<std::vector<file::FileInfo>> ls(std::string path) const;
  Result<file::FileInfo> stat(std::string path) const;
  Result<std::optional<Time>> save(std::string path, stream::ByteStreamPtr body,
                                   std::optional<Time> base) const;
  Result<stream::Download> cat(std::string path) const;
  Result<stream::Bytes> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const;
  Result<void> mkdir(std::string path) const;
  Result<void> mv(std::string from, std::string to) const;
  Result<void> rm(std::string path) const;
  Result<void> logout() const;

 private:
  struct State;
  Address address_;
  std::optional<std::filesystem::path> ssh_dir_;
  bool insecure_ = false;
  Clocks clocks_;
  std::shared_ptr<State> state_;
};

}  // namespace korvel_core::remote::sftp
