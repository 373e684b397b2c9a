/*
 * Loads the WebKit engine and its cookie library at run time, resolves their entry points once per
 * process into a shared Engine table, and supplies the callbacks of the sign-in view. A
 * reference-counted State links the dialog, its context, the view and its note label to these
 * callbacks. When the view reaches the server's token address, on_uri asks the cookie manager for
 * that address's cookies and holds a reference for the asynchronous reply. on_cookies assembles a
 * token from them and accepts the dialog, or reports that no token was found. TLS and load
 * failures are reported in the note.
 */
#include "korvel_gtk/gui/webview.hpp"

#include <mutex>
#include <utility>

#include "korvel_core/remote/quorvanta/sign_in.hpp"
#include "korvel_core/utf8.hpp"
#include "korvel_gtk/gui/sign_in_text.hpp"
#include "korvel_gtk/gui/token_address.hpp"

namespace korvel_gtk::gui::webview {
namespace {

// The engine's error for a load it abandoned itself (a new navigation took
// over); nothing went wrong then.
constexpr std::string_view network_error_domain = "WebKitNetworkError";
constexpr int network_error_cancelled = 302;

// Null gives an empty string; text that is not valid UTF-8 is copied through g_utf8_make_valid, so
// callers always get valid UTF-8.
std::string text_of(const char* s) {
  if (!s) return {};
  std::string out(s);
  if (!korvel_core::utf8::valid(out)) {
    gchar* fixed = g_utf8_make_valid(s, -1);
    out = fixed;
    g_free(fixed);
  }
  return out;
}

}  // namespace

void* open_library(const char* name) { return ::dlopen(name, RTLD_NOW); }

// Pairs are tried in order, and the first pair whose engine and cookie library both open wins; an
// engine that opens without its cookie library moves on to the next pair.
korvel_core::Expected<Libraries, std::string> open_libraries(const Opener& open) {
  for (const auto& pair : pairs) {
    Libraries libs;
    libs.engine = open(pair.engine);
    if (!libs.engine) continue;
    libs.soup = open(pair.soup);
    if (libs.soup) return libs;
  }
  return korvel_core::unexpected(std::string("webkit2gtk is not installed"));
}

// Resolution stops at the first entry point that cannot be found, so the error names that symbol
// and no later lookups run; the Engine is returned only when every slot was filled.
korvel_core::Expected<Engine, std::string> lookup(const Libraries& libs) {
  Engine e{};
  std::optional<std::string> missing;
  // Fills `slot` unless an earlier entry point was already missing.
  auto get = [&missing](void* lib, auto& slot, const char* name) {
    if (missing) return;
    auto found = sym<std::remove_reference_t<decltype(slot)>>(lib, name);
    if (!found) {
      missing = found.error();
      return;
    }
    slot = *found;
  };
  get(libs.engine, e.web_context_new_ephemeral, "webkit_web_context_new_ephemeral");
  get(libs.engine, e.web_view_new_with_context, "webkit_web_view_new_with_context");
  get(libs.engine, e.web_view_load_uri, "webkit_web_view_load_uri");
  get(libs.engine, e.web_view_get_uri, "webkit_web_view_get_uri");
  get(libs.engine, e.web_view_get_context, "webkit_web_view_get_context");
  get(libs.engine, e.web_context_get_cookie_manager, "webkit_web_context_get_cookie_manager");
  get(libs.engine, e.web_context_set_tls_errors_policy, "webkit_web_context_set_tls_errors_policy");
  get(libs.engine, e.cookie_manager_get_cookies, "webkit_cookie_manager_get_cookies");
  get(libs.engine, e.cookie_manager_get_cookies_finish, "webkit_cookie_manager_get_cookies_finish");
  get(libs.soup, e.soup_cookie_get_name, "soup_cookie_get_name");
  get(libs.soup, e.soup_cookie_get_value, "soup_cookie_get_value");
  get(libs.soup, e.soup_cookie_free, "soup_cookie_free");
  if (missing) return korvel_core::unexpected(std::move(*missing));
  return e;
}

// The mutex serialises first use across threads; only success is cached, so a failed load is
// retried in full on the next call.
korvel_core::Expected<const Engine*, std::string> load() {
  static std::mutex m;
  static std::optional<Engine> loaded;
  std::lock_guard lock(m);
  if (loaded) return &*loaded;
  auto libs = open_libraries();
  if (!libs) return korvel_core::unexpected(std::move(libs).error());
  auto engine = lookup(*libs);
  if (!engine) return korvel_core::unexpected(std::move(engine).error());
  loaded = *engine;
  return &*loaded;
}

// The dialog gets a reference of its own here, but the context is taken as handed over: unref
// releases one reference of each.
State* make_state(std::string server, const Engine* engine, GtkWidget* dialog, GObject* context, GtkWidget* view,
                  GtkLabel* note) {
  auto* s = new State;
  s->server = std::move(server);
  s->engine = engine;
  s->dialog = GTK_WIDGET(g_object_ref(dialog));
  s->context = context;
  s->view = view;
  s->note = note;
  return s;
}

State* ref(State* state) {
  ++state->refs;
  return state;
}

// When the count reaches zero, the dialog and context references are dropped before the State is
// deleted.
void unref(State* state) {
  if (--state->refs > 0) return;
  g_object_unref(state->dialog);
  g_object_unref(state->context);
  delete state;
}

// Nothing is shown once the dialog has closed or when there is no note label; empty text hides the
// label rather than showing a blank line.
void tell(State* state, std::string_view text) {
  if (!state->open || !state->note) return;
  const std::string t(text);
  gtk_label_set_text(state->note, t.c_str());
  gtk_widget_set_visible(GTK_WIDGET(state->note), !t.empty());
}

// Runs on each URI change; invalid UTF-8 and addresses other than the token address are ignored.
void on_uri(GObject* view, GParamSpec*, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* uri = state->engine->web_view_get_uri(view);
  if (!uri || !g_utf8_validate(uri, -1, nullptr)) return;
  if (!token_address::reached(state->server, uri)) return;
  // Only one cookie request is in flight at a time; on_cookies clears the flag, so a later
  // navigation to the address can try again.
  if (std::exchange(state->once, true)) return;
  auto cookies_at = token_address::cookie_address(state->server);
  void* manager = state->engine->web_context_get_cookie_manager(state->engine->web_view_get_context(view));
  // The reference taken here keeps the State alive until the reply; on_cookies releases it.
  state->engine->cookie_manager_get_cookies(manager, cookies_at->c_str(), nullptr, on_cookies, ref(state));
}

// A failed fetch leaves the list null, which yields no pairs, an empty token and the
// token-not-found note.
void on_cookies(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  const Engine& e = *state->engine;
  GList* list = e.cookie_manager_get_cookies_finish(manager, result, nullptr);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (GList* l = list; l; l = l->next) {
    pairs.emplace_back(text_of(e.soup_cookie_get_name(l->data)), text_of(e.soup_cookie_get_value(l->data)));
    // Each cookie is freed right after its name and value are copied, so the list holds only freed
    // entries when it is released.
    e.soup_cookie_free(l->data);
  }
  g_list_free(list);
  std::string token = korvel_core::remote::quorvanta::assemble_token(pairs);
  state->once = false;
  if (!token.empty()) {
    state->token = std::move(token);
    // The token is kept even if the dialog has already closed; only the response needs an open
    // dialog.
    if (state->open) gtk_dialog_response(GTK_DIALOG(state->dialog), GTK_RESPONSE_ACCEPT);
  } else {
    tell(state, sign_in_text::token_not_found);
  }
  unref(state);
}

// Releases the reference a signal connection held once that connection is torn down.
void drop_state(gpointer data, GClosure*) { unref(static_cast<State*>(data)); }

// Returning TRUE marks the signal handled, so no other handler runs for it.
gboolean on_tls_errors(GObject*, const char*, GTlsCertificate*, GTlsCertificateFlags errors, gpointer data) {
  tell(static_cast<State*>(data), sign_in_text::certificate_refused(static_cast<unsigned>(errors)));
  return TRUE;
}

gboolean on_load_failed(GObject*, int, const char*, GError* error, gpointer data) {
  if (!error) return FALSE;
  const char* domain = g_quark_to_string(error->domain);
  // A cancelled load in the engine's network domain is silent; the comparison is by content, since
  // the domain is a C string and the constant is a string_view.
  if (domain && domain == network_error_domain && error->code == network_error_cancelled) return FALSE;
  tell(static_cast<State*>(data), sign_in_text::page_failed(text_of(error->message)));
  return FALSE;
}

}  // namespace korvel_gtk::gui::webview
