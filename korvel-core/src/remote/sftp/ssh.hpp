#pragma once
// The libssh side of a connection: a session set up so that libssh reads no
// configuration, known-hosts or key file of its own, the server's host key as
// the verifier takes it, and public-key sign-in with the user's key files.
// Every call here runs on the connection's I/O thread, in non-blocking mode:
// `Wait` parks until the socket can make progress (or the attempt ends).

#include <libssh/libssh.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/sftp/connection.hpp"
#include "korvel_core/remote/sftp/verifier.hpp"

namespace korvel_core::remote::sftp::ssh {

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;

struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

using Wait = std::function<Expected<void, error::Error>()>;

// libssh's text for the session's last error.
std::string error_text(ssh_session session);

// A non-blocking session for the target.
Expected<Session, error::Error> new_session(const Target& target);

// The key the server presented in the key exchange.
std::optional<HostKey> host_key(ssh_session session);

// Offers the key files in order until the server accepts one: true when one
// was accepted, false when none was (a file that does not load as a private
// key without a passphrase is skipped without a trace, and without any
// prompt); an error of the library ends the attempt.
Expected<bool, error::Error> sign_in(ssh_session session, const std::string& user,
                                     const std::vector<std::filesystem::path>& keys, const Wait& wait);

// Sends the disconnect message and closes the socket. libssh queues the
// message and closes the socket in one call, and writes the message first
// only when a poll of its own has found the socket writable since its last
// write; nothing else guarantees that poll (once the server has answered
// the channel's close, the channel calls skip it). So what libssh still
// holds is flushed and the socket is seen writable first, within `limit`
// together: all that a stalled or vanished server costs.
void disconnect(ssh_session session, std::chrono::milliseconds limit);

}  // namespace korvel_core::remote::sftp::ssh
