#pragma once
// Sftp: the backend for servers named by an "sftp://" address. This build
// knows the address and the key folder but has no SSH transport yet: every
// operation fails with an Api error that says so, and nothing connects.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_core/remote/stream.hpp"

namespace korvel_core::remote::sftp {

using Time = std::chrono::system_clock::time_point;
template <typename T>
using Result = boost::asio::awaitable<Expected<T, error::Error>>;

// "sftp: " followed by this is what every operation answers for now.
inline constexpr std::string_view unavailable = "the SFTP transport is not available in this build";

class Sftp {
 public:
  // Reads the address (host required, port 22 unless given, the user as
  // written, the folder relative to the login folder) and finds the user's
  // ".ssh" folder. Opens no connection.
  static Expected<Sftp, error::Error> make(std::string_view address, bool insecure);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& root() const { return root_; }
  const std::filesystem::path& ssh_dir() const { return ssh_dir_; }
  bool insecure() const { return insecure_; }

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
  std::string host_;
  std::uint16_t port_ = 22;
  std::string user_;
  std::string root_;
  std::filesystem::path ssh_dir_;
  bool insecure_ = false;
};

}  // namespace korvel_core::remote::sftp
