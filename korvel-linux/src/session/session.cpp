// Connecting a mount and taking it apart again.

#include "korvel_linux/session/session.hpp"

#include <cerrno>
#include <system_error>

#include "korvel_core/config.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/system.hpp"
#include "korvel_linux/session/stale.hpp"
#include "korvel_linux/wire/mount_fs.hpp"

namespace korvel_linux::session {
namespace {

constexpr std::string_view log_target = "korvel_linux::session";

using korvel_core::IoError;
using korvel_core::unexpected;
namespace runtime = korvel_core::async::runtime;

}  // namespace

korvel_core::Expected<Session, IoError> connect(const runtime::Handle& runtime, const std::string& server,
                                                const std::string& token, const std::filesystem::path& mountpoint,
                                                const std::filesystem::path& data) {
  detach_stale(mountpoint);

  std::error_code ec;
  std::filesystem::create_directories(mountpoint, ec);
  if (ec) return unexpected(IoError::os(ec.value()));

  auto remote = korvel_core::remote::Remote::builder(data).url(server).token(token).build();
  if (!remote) return unexpected(IoError(std::move(remote).error()));

  korvel_core::config::remember(data, server, token);

  auto shared_remote = std::make_shared<const korvel_core::remote::Remote>(std::move(*remote));
  auto adapter = adapter::Adapter::make(runtime, shared_remote, data);
  if (!adapter) return unexpected(std::move(adapter).error());

  auto mount = Mount::start(wire::MountFs(*adapter), mountpoint);
  if (!mount) return unexpected(std::move(mount).error());
  KLOG_INFO("mounted {}", mountpoint.string());

  Session session;
  session.watch.emplace((*mount)->fs().watch((*mount)->notifier()));
  session.adapter = std::move(*adapter);
  session.fuse = std::move(*mount);
  return session;
}

void disconnect(const runtime::Handle& runtime, Session session, const std::filesystem::path& data, bool logout,
                std::chrono::steady_clock::duration limit) {
  KLOG_INFO("unmounting");
  session.watch.reset();

  const adapter::system::System system(session.adapter);
  if (logout) {
    // Signing out wipes the journal: whatever can still reach the server
    // goes first, and what cannot is at least counted.
    (void)runtime::block_on(runtime, system.flush(limit));
    if (const auto left = session.adapter->engine()->unsent(); left > 0)
      KLOG_WARN("signing out drops {} unsent local edits", left);
    if (auto wiped = system.vacuum(); !wiped) KLOG_WARN("vacuum on logout: {}", wiped.error());
    korvel_core::config::forget(data);
    (void)runtime::block_on(runtime, session.adapter->engine()->remote()->logout());
  }

  if (session.fuse->ended()) {
    session.fuse->join();
  } else if (auto done = session.fuse->unmount(); !done) {
    KLOG_WARN("unmount: {}", done.error());
  }

  if (!logout) (void)runtime::block_on(runtime, system.flush(limit));
}

}  // namespace korvel_linux::session
