#pragma once
// What the main task asks of the tray: show a state, show the engine's
// activity, run a sign-in (and close it early), tell the user of a failure
// (and take it down again), shut down. The tray's own
// events (sign in, sign out, quit, gone, a sign-in's answer) come back
// through the main task's event queue.

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "korvel_gtk/gui/credentials.hpp"

namespace korvel_core::activity {
class Activity;
}

namespace korvel_gtk::gui {

// The icon states: 0 signed out, 1 ok, 2 syncing, 3 error.
enum class TrayState : int { SignedOut = 0, Ok = 1, Syncing = 2, Error = 3 };

class Tray {
 public:
  virtual ~Tray() = default;
  // Each send returns at once; a tray that has gone ignores it.
  virtual void status(bool signed_in, TrayState state) = 0;
  virtual void activity(std::shared_ptr<korvel_core::activity::Activity> activity) = 0;
  // Shows the sign-in with `prefill` as the server and returns at once, so
  // that the main task goes on reading its queue meanwhile. The answer is
  // none when the sign-in is cancelled, fails or the tray has gone; once it
  // is set the tray posts Event::Answered (a tray that has gone posts
  // Event::Closed instead, and its answer may be a broken promise).
  virtual std::future<std::optional<Credentials>> login(std::string prefill) = 0;
  // Closes the sign-in asked for last, whatever dialog of it is open; its
  // answer is then none. From any thread; returns at once.
  virtual void cancel_login() = 0;
  // Shows `text` in an error message window the user closes; the tray goes
  // on meanwhile. A newer one replaces it.
  virtual void alert(std::string text) = 0;
  // Closes that window, if it is still open: what it says is no longer true.
  virtual void clear_alert() = 0;
  // Tells the tray thread to quit and waits for it.
  virtual void shutdown() = 0;
};

}  // namespace korvel_gtk::gui
