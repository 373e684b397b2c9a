#pragma once
// The main task's messages to the tray thread, and the queue that carries
// them: a locked list that any thread appends to, drained in send order by a
// GLib source on the tray thread's main context. GLib never dispatches the
// source again while it is dispatching (a sign-in dialog's nested loop leaves
// the queue waiting), and it stops for good at the message that quits.

#include <glib.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "korvel_gtk/gui/credentials.hpp"
#include "korvel_gtk/gui/login_gui.hpp"
#include "korvel_gtk/gui/tray.hpp"

namespace korvel_gtk::gui {

struct TrayMsg {
  struct Status {
    bool signed_in;
    TrayState state;
  };
  struct Activity {
    std::shared_ptr<korvel_core::activity::Activity> activity;
  };
  struct Login {
    std::string server;
    std::promise<std::optional<Credentials>> reply;
    std::shared_ptr<login_gui::Stop> stop;  // closes this sign-in early
  };
  struct Alert {
    std::string text;
  };
  struct ClearAlert {};
  struct Quit {};
  std::variant<Status, Activity, Login, Alert, ClearAlert, Quit> what;
};

namespace detail {
struct QueueState;
}

// A sending end; copies share it. When the last copy goes, the source
// removes itself.
class TraySender {
 public:
  // False when the receiving side has stopped (the message is dropped).
  bool send(TrayMsg message) const;

 private:
  friend TraySender attach_queue(GMainContext*, std::function<bool(TrayMsg&)>);
  struct Life;
  std::shared_ptr<Life> life_;
};

// Attaches the receiving side to `context`; `handle` runs on that context's
// thread for each message in send order and answers false to stop (the
// source goes, and the messages after it are never handled).
TraySender attach_queue(GMainContext* context, std::function<bool(TrayMsg&)> handle);

}  // namespace korvel_gtk::gui
