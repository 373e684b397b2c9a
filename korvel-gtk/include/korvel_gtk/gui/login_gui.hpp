#pragma once
// The graphical sign-in: asks for the server in a small dialog, checks that
// it answers (off the GTK thread, cancellable), and for a Quorvanta server
// shows the server's own sign-in page in a web view until the session token
// can be read from the cookies it leaves. An "sftp://" address needs no page.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korvel_gtk/gui/credentials.hpp"

typedef struct _GtkDialog GtkDialog;
typedef struct _GtkWidget GtkWidget;

namespace korvel_gtk::gui::login_gui {

// A way to close one sign-in early from another thread (the program is
// quitting): whatever dialog of it is open closes, no later one opens, and
// the sign-in returns none.
class Stop : public std::enable_shared_from_this<Stop> {
 public:
  // From any thread; the GTK thread, which runs the default main context,
  // closes the open dialog in its next round.
  void request();
  bool requested() const { return requested_.load(); }

  // GTK thread only: the sign-in's dialog that runs now, if any.
  GtkDialog* open = nullptr;

 private:
  std::atomic<bool> requested_{false};
};

// Runs on the thread of the GTK main loop, in nested dialog loops, and
// returns when the sign-in is done, cancelled, stopped through `stop` or
// failed (the user has then seen why). `prefill` fills the server entry;
// `data` is the data folder the program runs with, whose saved session says
// whether the server's certificate (or SSH host key) may go unchecked.
std::optional<Credentials> login_webkit(const std::string& prefill, const std::filesystem::path& data,
                                        std::shared_ptr<Stop> stop = nullptr);

// A modal error message titled "Quorvanta" with a "Close" button; returns
// once the user has closed it.
void alert(const std::string& text);

// That message's window, not shown yet, its text selectable.
GtkWidget* new_alert(const std::string& text);

}  // namespace korvel_gtk::gui::login_gui
