#pragma once
// The main task after start-up: the first session, the waiting loop and the
// final disconnect, in terminal mode and in tray mode. The loop owns no
// session itself: it drives a `Host`, which the program backs with the real
// mount and tests with their own.

#include <optional>
#include <string>

#include "korvel_core/expected.hpp"
#include "korvel_gtk/app/boot.hpp"
#include "korvel_gtk/app/error.hpp"
#include "korvel_gtk/events.hpp"
#include "korvel_gtk/gui/credentials.hpp"
#include "korvel_gtk/gui/tray.hpp"

namespace korvel_gtk::modes {

class Host {
 public:
  virtual ~Host() = default;
  // From now on a signal is an interrupt in the event queue rather than the
  // end of the process. Called before the first connect.
  virtual void listen() = 0;
  // Connects and becomes the session; a failure is already logged and shown
  // in the tray when this returns.
  virtual korvel_core::Expected<void, app::Error> connect(const gui::Credentials& credentials, gui::Tray* tray) = 0;
  // Takes the session apart (nothing without one); afterwards there is none.
  virtual void disconnect(gui::Tray* tray, bool logout) = 0;
  virtual bool connected() const = 0;
  // The mount's request loop has ended: unmounted from outside, or the
  // kernel connection broke.
  virtual bool mount_ended() const = 0;
  // The engine's upload status now: 0 idle, 1 busy, 2 blocked.
  virtual int upload_status() const = 0;
  // Why the session's server cannot be used now (it cannot be reached, or
  // it refused the session), in the user's words; none while it answers and
  // without a session.
  virtual std::optional<std::string> trouble() const = 0;
  // The terminal sign-in with the server filled in.
  virtual std::optional<gui::Credentials> sign_in(const std::string& prefill) = 0;
};

// Without a tray: connect (or sign in at the terminal), wait for an
// interrupt or the end of the mount, disconnect. An error ends the program
// with status 1.
korvel_core::Expected<void, app::Error> terminal_mode(Host& host, events::Events& events, const Boot& boot,
                                                      const std::string& prefill);

// With a tray: react to its sign-ins, sign-outs and quit, forward the upload
// status (the error state while the server cannot be used), and leave on
// quit, interrupt or the end of the mount. A saved session or a sign-in that
// fails to connect is shown in an alert, and so is a session that mounted
// while its server cannot be used; a failing session from the environment
// ends the program instead. An alert that is no longer true is taken down:
// at a session that connects, once the server answers again, and at
// sign-out. While a
// sign-in is open the queue is still read: what ends the program closes the
// sign-in first, a sign-out waits for the sign-in's end. The tray is shut
// down before this returns.
korvel_core::Expected<void, app::Error> tray_mode(Host& host, events::Events& events, gui::Tray& tray,
                                                  const Boot& boot, const std::string& prefill);

}  // namespace korvel_gtk::modes
