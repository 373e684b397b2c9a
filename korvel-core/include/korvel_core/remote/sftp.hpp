#pragma once
// Sftp: the backend for servers named by an "sftp://" address. It keeps one
// SSH connection with its SFTP session, made by the first operation that needs
// it and shared by every operation after it while it stays up; once it has
// ended, the next operation connects again. Copies of a record share the
// connection.
//
// Paths are the server paths of every backend ("/a/b.txt" for a file,
// "/a/" for a folder, "/" for the root), below the address's folder. Each
// operation makes one attempt, without retries or log lines; SFTP status 2
// answers NotFound, 3 PermissionDenied, other failures Api "sftp: ..." or
// "ssh: ...".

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

  // A folder's entries in the server's order, without ".", "..", unusable
  // names and upload temporaries; a link is described by what it points to
  // and left out when that cannot be read. A folder that cannot be read is
  // an error (NotFound when missing), never an empty list.
  Result<std::vector<file::FileInfo>> ls(std::string path) const;
  // One entry, links followed; named after the path as given.
  Result<file::FileInfo> stat(std::string path) const;

  // Writes the body to "<path>.korvel.tmp" (a shortened name with that
  // suffix when this one would be too long; with the target's permission
  // bits) and renames it onto the path, atomically when the server offers
  // "posix-rename@openssh.com"; a failed write removes the temporary file.
  // With a base time, a target modified after its whole second answers
  // PreconditionFailed and nothing is written. Answers the new modification
  // time, none when the server gives none after the rename.
  Result<std::optional<Time>> save(std::string path, stream::ByteStreamPtr body,
                                   std::optional<Time> base) const;
  // The file's record (links followed) and its content in chunks of at most
  // 4096 bytes.
  Result<stream::Download> cat(std::string path) const;
  // Bytes `first` to `last` inclusive (one byte when `last` is below
  // `first`), fewer at the end of the file; the caller checks the length.
  Result<stream::Bytes> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const;

  // One folder; parents are not made, an existing one is an error.
  Result<void> mkdir(std::string path) const;
  // Moves a file or folder, replacing a destination as a POSIX rename does:
  // a file takes another file's place, a folder an empty folder's; any other
  // existing destination refuses. Atomic when the server offers
  // "posix-rename@openssh.com". Otherwise a plain RENAME, and if the server
  // refuses it for an existing destination, that destination is first put
  // aside (a file) or removed (an empty folder), and put back should the
  // move then fail.
  Result<void> mv(std::string from, std::string to) const;
  // A file path: that file. A folder path: the folder and everything in it,
  // depth first, stopping at the first failure; links are removed, never
  // followed, and a file named as a folder is an error, not NotFound.
  Result<void> rm(std::string path) const;

  // Ends the cached connection with a disconnect message; nothing to do
  // without one. The next operation connects again.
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
