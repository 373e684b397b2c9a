#pragma once
// The connected state of the program and its two ends: `connect` turns
// credentials into a running mount, `disconnect` takes it apart again
// (flushing local work, or wiping it at sign-out).

#include <filesystem>
#include <optional>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/async/watched.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/remote/standing.hpp"
#include "korvel_gtk/app/error.hpp"
#include "korvel_gtk/gui/credentials.hpp"
#include "korvel_gtk/gui/tray.hpp"
#include "korvel_linux/session/session.hpp"

namespace korvel_gtk {

struct Session {
  korvel_linux::session::Session session;
  // The engine's upload status, starting from what the scheduler's own
  // receiver has seen.
  korvel_core::async::watched::Receiver<korvel_core::engine::scheduler::UploadStatus> status;
  // Whether the server answers, cannot be reached or refused the session.
  korvel_core::async::watched::Receiver<korvel_core::remote::standing::Report> standing;
};

// Mounts the server's tree at `mount` with the credentials. A failure is
// logged ("connect: {}") and shown in the tray before it is returned; a
// session that mounted while its server cannot be used shows the error
// state.
korvel_core::Expected<Session, app::Error> connect(const korvel_core::async::runtime::Handle& runtime,
                                                   const gui::Credentials& credentials,
                                                   const std::filesystem::path& mount,
                                                   const std::filesystem::path& data, gui::Tray* tray);

// Ends the session: the tray shows syncing, the mount goes, then either the
// local work is flushed to the server (at most 30 s) or, with `logout`, it is
// flushed as far as it goes, the local state is wiped, the saved token
// cleared and the server session ended. Nothing is reported back.
void disconnect(const korvel_core::async::runtime::Handle& runtime, Session session,
                const std::filesystem::path& data, gui::Tray* tray, bool logout);

}  // namespace korvel_gtk
