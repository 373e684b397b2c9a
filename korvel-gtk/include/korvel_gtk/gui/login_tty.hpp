#pragma once
// The terminal sign-in: without a tray, the user signs in on the controlling
// terminal ("/dev/tty", never standard input or output). It asks for the
// server unless one is given, checks that it answers as a Quorvanta server,
// prints the address of the server's sign-in page, and accepts the session
// token shown there once a listing of the root folder with it succeeds. An
// "sftp://" address is signed in to with the user's SSH keys by the check
// itself: no page and no token.

#include <optional>
#include <string>
#include <string_view>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_gtk/gui/credentials.hpp"

namespace korvel_gtk::gui::login_tty {

// Colour is off when NO_COLOR is set (to anything, even empty) or TERM is
// exactly "dumb".
bool colour_wanted();

// "\x1b[{code}m{text}\x1b[0m" with colour on, `text` unchanged without.
std::string paint(bool colour, std::string_view code, std::string_view text);

// Writes the whole text to the terminal (opened for this call only).
korvel_core::Expected<void, korvel_core::IoError> say(std::string_view text);

// Shows `text`, then reads one line from the terminal and returns it trimmed;
// end of input gives the empty text (and a line feed on the terminal). With
// `echo` false the terminal does not show what is typed, and a line feed
// follows the answer. Errors: no terminal, a read error, a line that is not
// UTF-8.
korvel_core::Expected<std::string, korvel_core::IoError> prompt(std::string_view text, bool echo = true);

// The whole sign-in; `prefill` is the server to try first (may be empty).
// The probe and the token check run on `runtime`, blocking the caller, which
// must not be one of its threads. None when the user gives up or the
// terminal fails.
std::optional<Credentials> login_tty(const korvel_core::async::runtime::Handle& runtime, std::string prefill);

}  // namespace korvel_gtk::gui::login_tty
