#pragma once
// Drives the sign-in's dialogs from inside the test's own GTK thread. The
// sign-in runs nested dialog loops and returns only at its end, so the test
// hands its moves to a Script first: a timer on the default main context
// that tries the first unfinished step every 20 ms while the dialogs run.
// The dialogs are found among the visible toplevel windows by what they
// hold, and worked through their real widgets (buttons clicked, entries
// filled), or through the X server with xdotool.

#include <gtk/gtk.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace korvel_test {

class Script {
 public:
  // True when the step is done; it is tried again until then.
  using Step = std::function<bool()>;

  Script();
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // A step that must be done within `limit` of its start. When one runs
  // out of time the script fails: the remaining steps are dropped and every
  // dialog that shows up is closed, so that the sign-in ends.
  Script& then(std::string what, Step step, std::chrono::seconds limit = std::chrono::seconds(30));

  // Once every step is done the sign-in must end within `limit`, else the
  // script fails and closes the dialogs.
  Script& linger(std::chrono::seconds limit) {
    linger_ = limit;
    return *this;
  }

  // Empty when every step was done; else what was not.
  std::string failure() const;
  bool done() const { return steps_.empty() && failure_.empty(); }

 private:
  static gboolean tick(gpointer self);
  struct Entry {
    std::string what;
    Step step;
    std::chrono::seconds limit;
    std::optional<std::chrono::steady_clock::time_point> started;
  };
  std::deque<Entry> steps_;
  std::string failure_;
  std::chrono::seconds linger_{30};
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  guint source_ = 0;
};

// Calls gtk_init once per process; false without a display, or when GTK
// already runs on another display (an earlier test's X server, now gone).
bool start_gtk();
// GTK cannot start again once it ran on another display: a test that needs
// it must run in a process of its own, as ctest runs each one.
bool gtk_started_elsewhere();

// Runs the default main context until `ready` holds or `limit` passes.
bool pump_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The first visible widget at or below `root` (internal children included)
// for which `pick` holds.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& pick);
// The first visible toplevel dialog holding a widget for which `pick` holds.
GtkDialog* find_dialog(const std::function<bool(GtkWidget*)>& pick);
bool type_is(GtkWidget* w, const char* type_name);

// The server dialog's address entry.
GtkEntry* server_entry();
// A visible button with this label, in any visible dialog; clicked when found.
bool click(const std::string& label);
// The message of the visible alert, if one shows.
std::optional<std::string> alert_text();
// The dialog that shows that the server is being checked, and its text.
std::optional<std::string> checking_text();
// The web view of the sign-in page and the line above it (none while hidden).
GtkWidget* web_view();
std::optional<std::string> web_note();
// The page the web view shows, once it has finished loading; none while
// it loads.
std::optional<std::string> loaded_page(GtkWidget* view);
// Runs `script` in the page (the engine's own entry point, from the engine
// the sign-in loaded); false when the engine is not loaded.
bool run_script(GtkWidget* view, const std::string& script);
// Closes every visible dialog as the window manager's close button would.
void close_dialogs();

// The X window id of a realised widget's window, for xdotool.
std::string xid_of(GtkWidget* w);

}  // namespace korvel_test
