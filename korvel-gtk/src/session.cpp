// Connect and disconnect as the main task sees them: the tray's states, the
// "connect: {}" line, and the upload status the loop watches.

#include "korvel_gtk/session.hpp"

#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_gtk {
namespace {

constexpr std::string_view log_target = "korvel_gtk";

using gui::TrayState;

// The error the program may end with: the text of the log line, which names
// the server or the path and what went wrong with it.
app::Error app_error(const korvel_core::IoError& e) { return app::Error::text(e.to_string()); }

}  // namespace

korvel_core::Expected<Session, app::Error> connect(const korvel_core::async::runtime::Handle& runtime,
                                                   const gui::Credentials& credentials,
                                                   const std::filesystem::path& mount,
                                                   const std::filesystem::path& data, gui::Tray* tray) {
  if (tray) tray->status(true, TrayState::Syncing);
  auto session = korvel_linux::session::connect(runtime, credentials.server, credentials.token, mount, data);
  if (!session) {
    KLOG_ERROR("connect: {}", session.error());
    if (tray) tray->status(false, TrayState::Error);
    return korvel_core::unexpected(app_error(session.error()));
  }
  const auto& engine = session->adapter->engine();
  auto standing = engine->remote()->standing().watch();
  if (tray) {
    tray->activity(engine->activity());
    const bool answers = standing.get().kind == korvel_core::remote::standing::Kind::Answers;
    tray->status(true, answers ? TrayState::Ok : TrayState::Error);
  }
  auto status = engine->scheduler().status();
  return Session{std::move(*session), std::move(status), std::move(standing)};
}

void disconnect(const korvel_core::async::runtime::Handle& runtime, Session session,
                const std::filesystem::path& data, gui::Tray* tray, bool logout) {
  if (tray) tray->status(true, TrayState::Syncing);
  korvel_linux::session::disconnect(runtime, std::move(session.session), data, logout);
}

}  // namespace korvel_gtk
