#pragma once
// Client: an SFTP version 3 session over one Connection. Every request gets
// an id, answers are matched to their requests by it, and any number of
// requests may be in flight at once, from any number of callers: coroutines
// await their answer on their own executor, blocking threads wait for it.
//
// Failures are remote errors already: a status answer with code 2 is
// NotFound, 3 PermissionDenied, any other "sftp: " and the server's message
// exactly as sent; the client's own failures (a lost or stalled connection, an
// answer of the wrong kind) are "sftp: " and their text.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/async/oneshot.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/sftp/connection.hpp"
#include "korvel_core/remote/sftp/packets.hpp"

namespace korvel_core::remote::sftp {

template <typename T>
using Task = boost::asio::awaitable<T>;
template <typename T>
using Outcome = Expected<T, error::Error>;

// One request's answer, awaited or waited for once. A request that the
// session let go of unanswered fails as a lost session does.
class Call {
 public:
  explicit Call(async::oneshot::Receiver<Outcome<packets::Reply>> answer) : answer_(std::move(answer)) {}

  // The answer has arrived.
  bool ready() const { return answer_.ready(); }
  // Waits for the answer in a coroutine.
  Task<Outcome<packets::Reply>> get();
  // Blocks the calling thread until the answer is there.
  Outcome<packets::Reply> wait();

 private:
  async::oneshot::Receiver<Outcome<packets::Reply>> answer_;
};

// What the server offered in its version answer.
struct Extensions {
  struct Limits {
    std::uint64_t max_packet = 0;
    std::uint64_t max_read = 0;
    std::uint64_t max_write = 0;
    std::uint64_t max_open_handles = 0;
  };
  bool posix_rename = false;  // "posix-rename@openssh.com" version "1"
  bool fsync = false;         // "fsync@openssh.com" version "1"
  std::optional<Limits> limits;  // "limits@openssh.com", as the server answered it
  std::vector<packets::Version::Extension> all;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects, signs in, opens the "sftp" subsystem and starts SFTP version
  // 3; asks for the server's limits when it offers them.
  static Task<Outcome<std::shared_ptr<Client>>> connect(Target target, Clocks clocks = {});

  // Ends the session and its connection.
  ~Client();

  // The SSH connection has ended.
  bool closed() const;
  // The connection, for sign-out.
  Connection& connection() { return *connection_; }

  const Extensions& extensions() const { return extensions_; }
  // Bytes asked for by one READ and carried by one WRITE: the largest the
  // server's limits allow, up to 256 KiB; 32 KiB when it states none.
  std::uint32_t read_size() const;
  std::uint32_t write_size() const;

  // Sends one request (built with the id given) and returns its pending
  // answer; nothing waits here, so several can be in flight.
  template <typename Build>
  Call start(Build&& build);

  // Plain requests. Paths go as they are; handles are the server's.
  Task<Outcome<packets::Attrs>> stat(std::string_view path);
  Task<Outcome<packets::Attrs>> lstat(std::string_view path);
  Task<Outcome<packets::Attrs>> fstat(std::string_view handle);
  Task<Outcome<std::string>> open(std::string_view path, std::uint32_t pflags, const packets::Attrs& attrs = {});
  Task<Outcome<std::string>> opendir(std::string_view path);
  // One batch of entries; none at the end of the folder.
  Task<Outcome<std::optional<std::vector<packets::Entry>>>> readdir(std::string_view handle);
  // The whole folder: OPENDIR, READDIR until the end, CLOSE (not awaited).
  Task<Outcome<std::vector<packets::Entry>>> read_dir(std::string_view path);
  Task<Outcome<void>> close(std::string_view handle);
  // Sends CLOSE and does not wait for its answer.
  void close_later(std::string_view handle);
  // Up to `length` bytes at `offset`; empty at the end of the file.
  Task<Outcome<packets::Bytes>> read(std::string_view handle, std::uint64_t offset, std::uint32_t length);
  Task<Outcome<void>> write(std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data);
  Task<Outcome<void>> mkdir(std::string_view path, const packets::Attrs& attrs = {});
  Task<Outcome<void>> fsetstat(std::string_view handle, const packets::Attrs& attrs);
  Task<Outcome<void>> rmdir(std::string_view path);
  Task<Outcome<void>> remove(std::string_view path);
  Task<Outcome<void>> rename(std::string_view from, std::string_view to);
  // Extensions; "sftp: ... not offered" when the server did not list them.
  Task<Outcome<void>> posix_rename(std::string_view from, std::string_view to);
  Task<Outcome<void>> fsync(std::string_view handle);

  // The same requests sent at once, their answers taken later from the
  // `Call`: a request can follow another without waiting a round trip for
  // its answer. The server handles the requests about one file in the order
  // they came (a CLOSE after the WRITEs before it, a STAT after a RENAME).
  Call start_stat(std::string_view path);
  Call start_close(std::string_view handle);
  Call start_rename(std::string_view from, std::string_view to);
  // Only when the server offered the extension (see `extensions`).
  Call start_posix_rename(std::string_view from, std::string_view to);

  // The answer of a request whose only success is status OK.
  static Outcome<void> expect_ok(Outcome<packets::Reply> reply);
  // The answer of a STAT, LSTAT or FSTAT.
  static Outcome<packets::Attrs> expect_attrs(Outcome<packets::Reply> reply);

  struct State;
  Client(std::shared_ptr<State> state, std::shared_ptr<Connection> connection);

 private:
  Call send(std::uint32_t id, packets::Bytes packet);
  std::uint32_t next_id();
  Task<Outcome<void>> begin();

  std::shared_ptr<State> state_;
  std::shared_ptr<Connection> connection_;
  Extensions extensions_;
};

template <typename Build>
Call Client::start(Build&& build) {
  const auto id = next_id();
  return send(id, build(id));
}

}  // namespace korvel_core::remote::sftp
