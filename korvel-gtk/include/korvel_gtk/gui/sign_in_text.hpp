#pragma once
// The words of the graphical sign-in: its alerts and the lines its web page
// dialog shows. Kept apart from the dialogs so that they can be checked
// without a display.

#include <string>
#include <string_view>

namespace korvel_core::remote::error {
class Error;
}

namespace korvel_gtk::gui::sign_in_text {

// Why the probe of `server` failed, in the one line the terminal and the
// log give too: an address that is not valid, a server that cannot be
// reached, one that answered but failed the TLS handshake, one that is no
// Quorvanta server, or a refusal, with what the user can do about it where
// there is something.
std::string probe_failed(std::string_view server, const korvel_core::remote::error::Error& error);

// The probe could not even start (no thread or runtime for it).
std::string probe_not_started(std::string_view server, std::string_view reason);

// The web engine could not be loaded.
std::string engine_missing(std::string_view error);

// Shown over the page while the sign-in has reached the session-token page
// but the cookies hold no token.
inline constexpr std::string_view token_not_found = "The session token was not found yet.";

// Why a certificate was refused, from the GIO certificate flags of the
// failure: "it has expired", or several such phrases joined by "; ".
std::string certificate_problems(unsigned flags);

// The line shown when the engine refused the server's certificate.
std::string certificate_refused(unsigned flags);

// The line shown when a page could not be loaded for another reason.
std::string page_failed(std::string_view reason);

// The text of the dialog shown while the server is being checked.
std::string checking(std::string_view server);

}  // namespace korvel_gtk::gui::sign_in_text
