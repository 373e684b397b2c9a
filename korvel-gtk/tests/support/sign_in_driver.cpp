// The moves of the sign-in tests, made through the real widgets.

#include "support/sign_in_driver.hpp"

#include <dlfcn.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvel_test {

namespace {
using namespace std::chrono_literals;
}

// The timer passes this as its data, so the Script must stay in place while the source exists; the
// destructor removes it.
Script::Script() { source_ = g_timeout_add(20, tick, this); }

Script::~Script() {
  if (source_) g_source_remove(source_);
}

Script& Script::then(std::string what, Step step, std::chrono::seconds limit) {
  // started stays empty until tick first tries the step.
  steps_.push_back(Entry{std::move(what), std::move(step), limit, std::nullopt});
  return *this;
}

std::string Script::failure() const {
  if (!failure_.empty()) return failure_;
  // Steps left over without a failure name the first one, for a sign-in that ended before the
  // script did.
  if (!steps_.empty()) return "not reached: " + steps_.front().what;
  return {};
}

gboolean Script::tick(gpointer data) {
  auto& self = *static_cast<Script*>(data);
  if (!self.failure_.empty()) {
    // After a failure, each tick closes whatever dialogs are open, so the sign-in's nested loops
    // return.
    close_dialogs();
    return G_SOURCE_CONTINUE;
  }
  const auto now = std::chrono::steady_clock::now();
  if (self.steps_.empty()) {
    // The sign-in should end soon after the last move; one that waits on
    // for ever would hang the test.
    if (!self.idle_since_) self.idle_since_ = now;
    if (now - *self.idle_since_ > self.linger_) {
      self.failure_ = "the sign-in went on after the last step";
      close_dialogs();
    }
    return G_SOURCE_CONTINUE;
  }
  auto& front = self.steps_.front();
  if (!front.started) front.started = now;
  if (front.step()) {
    self.steps_.pop_front();
    // The next step's time limit counts from when the previous step finished, not from when it was
    // queued.
    if (!self.steps_.empty()) self.steps_.front().started = now;
  } else if (now - *front.started > front.limit) {
    self.failure_ = "timed out: " + front.what;
    // Clearing the steps makes failure() report failure_; the dialogs are closed from the next
    // tick on.
    self.steps_.clear();
  }
  return G_SOURCE_CONTINUE;
}

namespace {
// The display GTK was started on in this process, if it was.
std::optional<std::string>& gtk_display() {
  static std::optional<std::string> display;
  return display;
}

std::string current_display() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}
}  // namespace

bool start_gtk() {
  // Later calls succeed only while DISPLAY is unchanged.
  if (gtk_display()) return *gtk_display() == current_display();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gtk_display() = current_display();
  return true;
}

bool gtk_started_elsewhere() { return gtk_display() && *gtk_display() != current_display(); }

bool pump_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A non-blocking iteration that dispatched nothing is followed by a 5 ms sleep, so the loop
    // does not spin.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool type_is(GtkWidget* w, const char* type_name) {
  // Matches by name up the parent chain, so subclasses count and no WebKit type has to be linked.
  for (GType t = G_OBJECT_TYPE(w); t; t = g_type_parent(t))
    if (std::strcmp(g_type_name(t), type_name) == 0) return true;
  return false;
}

GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& pick) {
  // A hidden widget hides its whole subtree from the search.
  if (!root || !gtk_widget_get_visible(root)) return nullptr;
  if (pick(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    const std::function<bool(GtkWidget*)>* pick;
    GtkWidget* found = nullptr;
  } search{&pick};
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* child, gpointer data) {
        auto& s = *static_cast<Search*>(data);
        // forall still visits later siblings after a match; this check makes them skip the search.
        if (!s.found) s.found = find_widget(child, *s.pick);
      },
      &search);
  return search.found;
}

GtkDialog* find_dialog(const std::function<bool(GtkWidget*)>& pick) {
  GList* all = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(w) && find_widget(w, pick)) found = GTK_DIALOG(w);
  }
  g_list_free(all);
  return found;
}

GtkEntry* server_entry() {
  GtkWidget* entry = nullptr;
  find_dialog([&](GtkWidget* w) {
    // The first entry in any dialog that holds one is taken.
    if (GTK_IS_ENTRY(w)) entry = w;
    return entry != nullptr;
  });
  return entry ? GTK_ENTRY(entry) : nullptr;
}

bool click(const std::string& label) {
  GtkWidget* button = nullptr;
  // Stock buttons carry a mnemonic: "_Close".
  auto shown = [](const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c)
      if (*c != '_') out += *c;
    return out;
  };
  find_dialog([&](GtkWidget* w) {
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) && label == shown(gtk_button_get_label(GTK_BUTTON(w))))
      button = w;
    return button != nullptr;
  });
  if (!button) return false;
  gtk_button_clicked(GTK_BUTTON(button));
  return true;
}

std::optional<std::string> alert_text() {
  // find_widget tests the root first, so this matches the dialog itself.
  GtkDialog* d = find_dialog([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); });
  if (!d) return std::nullopt;
  gchar* text = nullptr;
  g_object_get(d, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::optional<std::string> checking_text() {
  GtkDialog* d = find_dialog([](GtkWidget* w) { return GTK_IS_SPINNER(w); });
  if (!d) return std::nullopt;
  // The dialog's own line, not the label inside its button.
  GtkWidget* label = find_widget(GTK_WIDGET(d), [](GtkWidget* w) {
    return GTK_IS_LABEL(w) && !GTK_IS_BUTTON(gtk_widget_get_parent(w));
  });
  // A spinner dialog without such a label gives an empty string rather than none.
  return label ? std::optional<std::string>(gtk_label_get_text(GTK_LABEL(label))) : std::string();
}

GtkWidget* web_view() {
  GtkWidget* view = nullptr;
  find_dialog([&](GtkWidget* w) {
    if (type_is(w, "WebKitWebView")) view = w;
    return view != nullptr;
  });
  return view;
}

std::optional<std::string> web_note() {
  GtkDialog* d = find_dialog([](GtkWidget* w) { return type_is(w, "WebKitWebView"); });
  if (!d) return std::nullopt;
  // The first label found depth-first in that dialog.
  GtkWidget* label = find_widget(GTK_WIDGET(d), [](GtkWidget* w) { return GTK_IS_LABEL(w); });
  if (!label) return std::nullopt;
  return std::string(gtk_label_get_text(GTK_LABEL(label)));
}

std::optional<std::string> loaded_page(GtkWidget* view) {
  // Starts as TRUE, so a view that reports nothing reads as still loading.
  gboolean loading = TRUE;
  gchar* uri = nullptr;
  g_object_get(view, "is-loading", &loading, "uri", &uri, nullptr);
  std::optional<std::string> out;
  if (!loading && uri) out = uri;
  g_free(uri);
  return out;
}

bool run_script(GtkWidget* view, const std::string& script) {
  // RTLD_NOLOAD only returns a library that is already loaded; 4.1 is tried before 4.0.
  void* engine = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!engine) engine = ::dlopen("libwebkit2gtk-4.0.so.37", RTLD_NOW | RTLD_NOLOAD);
  if (!engine) return false;
  using Evaluate = void (*)(GtkWidget*, const char*, gssize, const char*, const char*, GCancellable*,
                            GAsyncReadyCallback, gpointer);
  auto evaluate = reinterpret_cast<Evaluate>(::dlsym(engine, "webkit_web_view_evaluate_javascript"));
  if (!evaluate) return false;
  // With no callback the result is discarded: true means the call was issued, not that the script
  // ran.
  evaluate(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return true;
}

void close_dialogs() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    // DELETE_EVENT is the response a window manager's close button produces.
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(w)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free(all);
}

std::string xid_of(GtkWidget* w) {
  GdkWindow* window = gtk_widget_get_window(w);
  // Empty until the widget is realised.
  if (!window) return {};
  return std::to_string(gdk_x11_window_get_xid(window));
}

}  // namespace korvel_test

