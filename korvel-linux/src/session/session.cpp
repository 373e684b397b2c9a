// Connecting a mount and taking it apart again.

#include "korvel_linux/session/session.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "korvel_core/config.hpp"
#include "korvel_core/data_owner.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/explain.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/system.hpp"
#include "korvel_linux/session/stale.hpp"
#include "korvel_linux/wire/mount_fs.hpp"

namespace korvel_linux::session {
namespace {

constexpr std::string_view log_target = "korvel_linux::session";

using korvel_core::IoError;
using korvel_core::unexpected;
namespace error = korvel_core::remote::error;
namespace explain = korvel_core::remote::explain;
namespace runtime = korvel_core::async::runtime;

// A failure about a path of the user's: the path, then the system's words.
IoError about(const std::filesystem::path& path, int code) {
  return IoError::with_text(code, fmt::format("{}: {}", path.string(), IoError::os(code).to_string()));
}

// Why the server did not answer the listing of its root, in the user's
// terms. A web server that answered but is no Quorvanta server fails the
// listing in a way of its own ("not found", a page that is no listing): the
// probe says what it is.
std::string unanswered(const runtime::Handle& runtime, const korvel_core::remote::Remote& remote,
                       const std::string& server, const error::Error& e) {
  if (!e.unreached() && remote.quorvanta()) {
    auto probed = runtime::block_on(runtime, remote.probe());
    if (probed && !*probed && probed->error().is<error::NotQuorvanta>())
      return explain::failure(server, probed->error());
  }
  return explain::failure(server, e);
}

// Asks the server for its root with the credentials. When it cannot be
// asked, credentials it accepted before (they are the saved session) still
// pass: the mount then works from what is stored here, says so, and the
// session's standing holds why until the server answers.
korvel_core::Expected<void, IoError> check_sign_in(const runtime::Handle& runtime,
                                                   const korvel_core::remote::Remote& remote,
                                                   const std::string& server, const std::string& token,
                                                   const std::filesystem::path& data) {
  auto listed = runtime::block_on(runtime, remote.ls("/"));
  if (!listed) return unexpected(std::move(listed).error());
  if (*listed) return {};
  const auto& e = listed->error();
  if (e.is<error::NotAuthenticated>() || e.is<error::PermissionDenied>())
    return unexpected(IoError::with_text(EACCES, explain::failure(server, e)));
  const std::string why = unanswered(runtime, remote, server, e);
  if (const auto saved = korvel_core::config::load(data); saved.url == server && saved.token == token) {
    KLOG_WARN("{}; working offline with what is stored here", why);
    remote.standing().unusable(why);
    return {};
  }
  return unexpected(IoError::with_text(e.unreached() ? EHOSTUNREACH : EIO, why));
}

}  // namespace

korvel_core::Expected<Session, IoError> connect(const runtime::Handle& runtime, const std::string& server,
                                                const std::string& token, const std::filesystem::path& mountpoint,
                                                const std::filesystem::path& data) {
  detach_stale(mountpoint);

  std::error_code ec;
  std::filesystem::create_directories(mountpoint, ec);
  if (ec) return unexpected(about(mountpoint, ec.value()));

  auto remote = korvel_core::remote::Remote::builder(data).url(server).token(token).build();
  if (!remote) return unexpected(IoError::with_text(EINVAL, explain::failure(server, remote.error())));

  // A folder whose journal, cache, listings and pins are another server's
  // is refused before any of them is opened: nothing of them may reach this
  // server or show on its mount, and they wait for their own server.
  auto claim = korvel_core::data_owner::check(data, server);
  if (!claim) return unexpected(std::move(claim).error());

  // Only a sign-in the server took is saved, and nothing is mounted over a
  // refused one: every request of that mount would be refused in turn.
  if (auto checked = check_sign_in(runtime, *remote, server, token, data); !checked)
    return unexpected(std::move(checked).error());
  korvel_core::config::remember(data, server, token);
  // A record that cannot be written (a full disk) does not stop the start:
  // the saved sign-in names the same server and stands in for it.
  if (auto taken = korvel_core::data_owner::take(data, *claim); !taken)
    KLOG_WARN("cannot record the data folder's server: {}", taken.error());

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
    // Only a folder whose state is gone is free for another server.
    if (auto wiped = system.vacuum(); !wiped) {
      KLOG_WARN("vacuum on logout: {}", wiped.error());
    } else if (auto freed = korvel_core::data_owner::release(data); !freed) {
      KLOG_WARN("cannot free the data folder for another server: {}", freed.error());
    }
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
