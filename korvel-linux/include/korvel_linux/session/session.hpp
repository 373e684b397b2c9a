#pragma once
// The mounted session: the remote change watch, the adapter and the FUSE
// mount of one connect, and the two ends of its life. `connect` detaches a
// stale mount, builds the remote, refuses a data folder whose state belongs
// to another server, has the server check the sign-in, remembers it and the
// folder's server, builds the adapter (which starts the engine), mounts and
// starts the watch; `disconnect` stops the watch, unmounts, and either hands
// the local work to the engine or, at sign-out, wipes the local state, frees
// the folder for any server and ends the server session.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/watch.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount.hpp"

namespace korvel_linux::session {

// How long a disconnect waits for the engine to send the local work.
inline constexpr std::chrono::seconds flush_limit{30};

struct Session {
  // Declared in the reverse of the order they go in: the watch stops first,
  // then the adapter reference goes, then the mount.
  std::unique_ptr<Mount> fuse;
  std::shared_ptr<adapter::Adapter> adapter;
  std::optional<korvel_core::engine::Watch> watch;

  // The mount's request loop has ended (unmounted from outside, or the
  // kernel connection broke).
  bool ended() const { return fuse->ended(); }
};

// Blocking; for a thread that is not one of `runtime`'s. A sign-in the
// server refuses fails, and so does one it cannot check (the server does not
// answer) unless it is the saved session, which mounts what is stored here.
korvel_core::Expected<Session, korvel_core::IoError> connect(const korvel_core::async::runtime::Handle& runtime,
                                                             const std::string& server, const std::string& token,
                                                             const std::filesystem::path& mountpoint,
                                                             const std::filesystem::path& data);

// Blocking, like `connect`. With `logout` the local work is first flushed
// (within `limit`) and what is still unsent is counted in a warning before
// the local state is wiped; without, it is flushed after the unmount.
void disconnect(const korvel_core::async::runtime::Handle& runtime, Session session,
                const std::filesystem::path& data, bool logout,
                std::chrono::steady_clock::duration limit = flush_limit);

}  // namespace korvel_linux::session
