#pragma once
// The graphical sign-in: asks for the server in a small dialog, checks that
// it answers (off the GTK thread, cancellable), and for a Quorvanta server
// shows the server's own sign-in page in a web view until the session token
// can be read from the cookies it leaves. An "sftp://" address needs no page.

#include <filesystem>
#include <optional>
#include <string>

#include "korvel_gtk/gui/credentials.hpp"

namespace korvel_gtk::gui::login_gui {

// Runs on the thread of the GTK main loop, in nested dialog loops, and
// returns when the sign-in is done, cancelled or failed (the user has then
// seen why). `prefill` fills the server entry; `data` is the data folder the
// program runs with, whose saved session says whether the server's
// certificate (or SSH host key) may go unchecked.
std::optional<Credentials> login_webkit(const std::string& prefill, const std::filesystem::path& data);

// A modal error message titled "Quorvanta" with a "Close" button; returns
// once the user has closed it.
void alert(const std::string& text);

}  // namespace korvel_gtk::gui::login_gui
