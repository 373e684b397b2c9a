#pragma once
// The web engine of the graphical sign-in, opened at run time so that the
// program starts and runs where WebKitGTK is not installed: the libraries it
// tries, the entry points it looks up, and the state of one web sign-in with
// the handlers that watch the page and read its cookies.

#include <dlfcn.h>
#include <glib-object.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/expected.hpp"

namespace korvel_gtk::gui::webview {

// Looks `name` up in `library` as a function of type F; fails with
// "webkit2gtk: missing {name}".
template <typename F>
korvel_core::Expected<F, std::string> sym(void* library, const char* name) {
  void* found = ::dlsym(library, name);
  if (!found) return korvel_core::unexpected(fmt::format("webkit2gtk: missing {}", name));
  return reinterpret_cast<F>(found);
}

// The two libraries of one engine generation.
struct Pair {
  const char* engine;
  const char* soup;
};
// Tried in this order: the engine built on libsoup 3, then the older one on
// libsoup 2.4. The two libsoup generations cannot share a process, so an
// engine is only ever used with its own.
inline constexpr Pair pairs[] = {
    {"libwebkit2gtk-4.1.so.0", "libsoup-3.0.so.0"},
    {"libwebkit2gtk-4.0.so.37", "libsoup-2.4.so.1"},
};

struct Libraries {
  void* engine = nullptr;
  void* soup = nullptr;
};

// Opens a library by name, or gives null (dlopen with RTLD_NOW).
using Opener = std::function<void*(const char*)>;
void* open_library(const char* name);

// The first pair whose two libraries both open; "webkit2gtk is not
// installed" when none does. A library that opened stays open even when its
// partner is missing.
korvel_core::Expected<Libraries, std::string> open_libraries(const Opener& open = open_library);

// The entry points the sign-in calls. The view gets a web context of its
// own, so the leave to skip certificate checks never reaches any other view
// of the process, and the cookies of one sign-in are gone with its dialog.
struct Engine {
  void* (*web_context_new_ephemeral)();
  GtkWidget* (*web_view_new_with_context)(void* context);
  void (*web_view_load_uri)(void* view, const char* uri);
  const char* (*web_view_get_uri)(void* view);
  void* (*web_view_get_context)(void* view);
  void* (*web_context_get_cookie_manager)(void* context);
  void (*web_context_set_tls_errors_policy)(void* context, std::int32_t policy);
  void (*cookie_manager_get_cookies)(void* manager, const char* uri, void* cancellable, GAsyncReadyCallback callback,
                                     void* user_data);
  GList* (*cookie_manager_get_cookies_finish)(void* manager, GAsyncResult* result, GError** error);
  const char* (*soup_cookie_get_name)(void* cookie);
  const char* (*soup_cookie_get_value)(void* cookie);
  void (*soup_cookie_free)(void* cookie);
};

// The engine's TLS error policies.
inline constexpr std::int32_t tls_errors_ignore = 0;
inline constexpr std::int32_t tls_errors_fail = 1;

// The entry points from an opened pair, in the order of the struct; the
// first one missing fails with "webkit2gtk: missing {name}".
korvel_core::Expected<Engine, std::string> lookup(const Libraries& libraries);

// The engine of this process: opened and looked up on first success, then
// kept for the life of the process. A failure is tried again next time.
korvel_core::Expected<const Engine*, std::string> load();

// One web sign-in, on the GTK thread only. Counted by hand because GLib's
// destroy notifications and the cookie request each hold a reference.
struct State {
  int refs = 1;
  std::string server;  // the normalised address that was probed
  const Engine* engine = nullptr;
  GtkWidget* dialog = nullptr;  // a reference of our own
  // The view's web context, a reference of our own: it must outlive the
  // view, which the dialog may keep a little longer than this state.
  GObject* context = nullptr;
  GtkWidget* view = nullptr;    // owned by the dialog
  GtkLabel* note = nullptr;     // owned by the dialog: why the page is still open
  std::optional<std::string> token;
  bool once = false;  // a cookie request is outstanding
  // False once the dialog is being destroyed: a cookie request may still
  // complete afterwards, and must then touch none of its widgets.
  bool open = true;
};

// Takes over one reference of `context`.
State* make_state(std::string server, const Engine* engine, GtkWidget* dialog, GObject* context, GtkWidget* view,
                  GtkLabel* note);
State* ref(State* state);
void unref(State* state);

// "notify::uri": once the view is at the session-token page, asks for the
// cookies of the server's "/api/" (one request at a time).
void on_uri(GObject* view, GParamSpec* pspec, gpointer state);
// The cookie request's end: a token ends the dialog's run with the accept
// response; none leaves the page open with a line that says so.
void on_cookies(GObject* manager, GAsyncResult* result, gpointer state);
// Destroy notification of the "notify::uri" connection.
void drop_state(gpointer state, GClosure* closure);

// "load-failed-with-tls-errors" and "load-failed": the reason goes on the
// dialog's line.
gboolean on_tls_errors(GObject* view, const char* uri, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                       gpointer state);
gboolean on_load_failed(GObject* view, int event, const char* uri, GError* error, gpointer state);

// Shows `text` on the dialog's line (an empty text hides it).
void tell(State* state, std::string_view text);

}  // namespace korvel_gtk::gui::webview
