#pragma once
// Connection: one SSH connection carrying one SFTP channel, owned by an I/O
// thread of its own, because a libssh session must only ever be touched by
// one thread. The thread connects, has the host key judged, signs in, opens a
// session channel with the "sftp" subsystem, and then moves whole SFTP
// packets: callers queue requests from any thread, answers go to a receiver.
//
// Our own clocks watch the server: keepalives go out after each interval of
// silence, and once the server has been silent for (count + 1) intervals the
// connection ends and every waiting request fails, instead of hanging the
// callers; so does an idle connection after the inactivity limit, and one
// whose SFTP server leaves requests unanswered for the answer limit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/sftp/settings.hpp"

namespace korvel_core::remote::sftp {

// Where the packets of a running connection go. Called on the I/O thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // One whole SFTP packet (type and payload, without its length). An error
  // ends the connection with it.
  virtual std::optional<error::Error> packet(std::span<const std::uint8_t> packet) = 0;
  // The connection has ended; nothing more arrives. Called once.
  virtual void closed(const error::Error& why) = 0;
};

class Connection {
 public:
  using Done = std::function<void(Expected<void, error::Error>)>;

  // Starts the I/O thread, which sets the connection up and then calls
  // `done` (on the I/O thread) with nothing or the failure: "ssh: ..." from
  // the SSH library (a refused host key gives "ssh: Unknown server key"),
  // NotAuthenticated when no key file signed in, "sftp: ..." when the
  // server refuses the subsystem. Packets flow only after success.
  static std::shared_ptr<Connection> start(Target target, Clocks clocks, std::shared_ptr<Receiver> receiver,
                                           Done done);

  // Ends the connection (a disconnect message if it is still up) and waits
  // for its thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues one whole SFTP packet, length included; packets leave in the
  // order queued. On a closed connection the packet is dropped (the
  // receiver has already been told).
  void send(std::vector<std::uint8_t> packet);

  // The connection has ended (or never came up).
  bool closed() const;

  // Asks the thread to send a disconnect message and end the connection,
  // without waiting for either. Fails with "ssh: ..." when it has already
  // ended.
  Expected<void, error::Error> disconnect();

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace korvel_core::remote::sftp
