#include "korvel_gtk/gui/login_gui.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "korvel_core/remote/normalize_server.hpp"
#include "korvel_core/remote/quorvanta/sign_in.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_core/text.hpp"
#include "korvel_gtk/gui/background_probe.hpp"
#include "korvel_gtk/gui/sign_in_text.hpp"
#include "korvel_gtk/gui/webview.hpp"

namespace korvel_gtk::gui::login_gui {
namespace {

using korvel_core::remote::Remote;
constexpr const char* title = "Quorvanta";

// Runs `dialog` as the sign-in's open one, so that a stop closes it; a
// sign-in already stopped does not run it at all. The stop's request can
// only be carried out inside a dialog's loop, and `open` is set before the
// flag is looked at: a request is never missed.
int run(GtkDialog* dialog, Stop* stop) {
  // Without a stop, the dialog simply runs.
  if (!stop) return gtk_dialog_run(dialog);
  stop->open = dialog;
  // A stop requested earlier makes this return DELETE_EVENT without running the dialog's loop.
  const int answer = stop->requested() ? GTK_RESPONSE_DELETE_EVENT : gtk_dialog_run(dialog);
  // Cleared so a later idle callback finds no dialog to answer.
  stop->open = nullptr;
  return answer;
}

bool stopped(const Stop* stop) { return stop && stop->requested(); }

void alert_in(const std::string& text, Stop* stop) {
  GtkWidget* dialog = new_alert(text);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  run(GTK_DIALOG(dialog), stop);
  gtk_widget_destroy(dialog);
}

// The server dialog; the typed text when the user chose "Login" (or Enter).
std::optional<std::string> ask_server(const std::string& prefill, Stop* stop) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 320, -1);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 12);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Login", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_widget_set_margin_bottom(grid, 12);
  GtkWidget* label = gtk_label_new("Server");
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_hexpand(entry, TRUE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_text(GTK_ENTRY(entry), prefill.c_str());
  gtk_grid_attach(GTK_GRID(grid), label, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), entry, 1, 0, 1, 1);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);

  const int answer = run(GTK_DIALOG(dialog), stop);
  // Read before the entry is destroyed along with the dialog.
  std::string text = gtk_entry_get_text(GTK_ENTRY(entry));
  gtk_widget_destroy(dialog);
  // Any response other than Login or Enter, such as closing or a stop, gives nullopt.
  if (answer != GTK_RESPONSE_ACCEPT) return std::nullopt;
  return text;
}

enum class Checked { Good, Failed, Cancelled };

// Probes `remote` off this thread while a dialog says so; the user may cancel.
Checked check(Remote remote, const std::string& server, Stop* stop) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 320, -1);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 12);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_bottom(row, 12);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  const std::string what = sign_in_text::checking(server);
  GtkWidget* label = gtk_label_new(what.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(row), spinner, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row);
  gtk_widget_show_all(dialog);

  // The probe is given the dialog, and an ACCEPT answer with the probe finished is the only path
  // to Good.
  auto probe = background_probe::start(std::move(remote), server, GTK_DIALOG(dialog));
  const int answer = run(GTK_DIALOG(dialog), stop);
  // Cleared before the dialog is destroyed, so the probe holds no pointer to it.
  probe->dialog = nullptr;
  gtk_widget_destroy(dialog);
  // A cancel, a stop, or an ACCEPT before the probe finished all count as Cancelled.
  if (answer != GTK_RESPONSE_ACCEPT || !probe->finished) return Checked::Cancelled;
  if (probe->failure) {
    // The failure is shown in an alert that the stop can also close.
    alert_in(*probe->failure, stop);
    return Checked::Failed;
  }
  return Checked::Good;
}

// The server's sign-in page until its cookies give a token or the user
// closes the window.
std::optional<std::string> web_sign_in(const webview::Engine& engine, const std::string& server, bool insecure,
                                       Stop* stop) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 460, 640);

  auto* context = static_cast<GObject*>(engine.web_context_new_ephemeral());
  GtkWidget* view = context ? engine.web_view_new_with_context(context) : nullptr;
  // g_error aborts the program.
  if (!view) g_error("the web engine made no web view");
  // TLS errors are ignored only when the remote was built as insecure.
  engine.web_context_set_tls_errors_policy(engine.web_view_get_context(view),
                                           insecure ? webview::tls_errors_ignore : webview::tls_errors_fail);

  GtkWidget* note = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
  gtk_label_set_xalign(GTK_LABEL(note), 0);
  g_object_set(note, "margin", 8, nullptr);
  // Keeps gtk_widget_show_all below from showing the note.
  gtk_widget_set_no_show_all(note, TRUE);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(area), note, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(area), view, TRUE, TRUE, 0);

  webview::State* state = webview::make_state(server, &engine, dialog, context, view, GTK_LABEL(note));
  // Each handler takes its own reference to state, and drop_state releases it when the handler is
  // disconnected.
  auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(view, signal, handler, webview::ref(state), webview::drop_state, GConnectFlags{});
  };
  connect("notify::uri", G_CALLBACK(webview::on_uri));
  connect("load-failed-with-tls-errors", G_CALLBACK(webview::on_tls_errors));
  connect("load-failed", G_CALLBACK(webview::on_load_failed));
  engine.web_view_load_uri(view, korvel_core::remote::quorvanta::login_url(server).c_str());

  gtk_widget_show_all(dialog);
  run(GTK_DIALOG(dialog), stop);
  // The token is taken once the dialog's loop has ended. open is cleared before the dialog and its
  // view are destroyed.
  std::optional<std::string> token = std::move(state->token);
  state->open = false;
  gtk_widget_destroy(dialog);
  // Drops the reference that make_state returned.
  webview::unref(state);
  return token;
}

}  // namespace

void Stop::request() {
  // The flag is set before the callback is queued. Since run() sets open before reading the flag,
  // either run() sees the flag or the callback finds the open dialog.
  requested_.store(true);
  // The idle callback holds the stop until it has run (or its context goes).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_name(source, "korvel sign-in stop");
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        // data is a heap shared_ptr that the destroy notify deletes, so the Stop outlives the
        // callback.
        Stop& self = **static_cast<std::shared_ptr<Stop>*>(data);
        // With no dialog open at this moment nothing happens here; the next run() or stopped()
        // sees the flag.
        if (self.open) gtk_dialog_response(self.open, GTK_RESPONSE_DELETE_EVENT);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Stop>(shared_from_this()),
      +[](gpointer data) { delete static_cast<std::shared_ptr<Stop>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void alert(const std::string& text) { alert_in(text, nullptr); }

// The caller owns the dialog and must destroy it. The labels in its message area are made
// selectable.
GtkWidget* new_alert(const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  // The text may hold a command to run or an address to type: it can be
  // selected and copied.
  GList* parts = gtk_container_get_children(
      GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  for (GList* p = parts; p; p = p->next)
    if (GTK_IS_LABEL(p->data)) gtk_label_set_selectable(GTK_LABEL(p->data), TRUE);
  g_list_free(parts);
  return dialog;
}

std::optional<Credentials> login_webkit(const std::string& prefill, const std::filesystem::path& data,
                                        std::shared_ptr<Stop> stop_handle) {
  Stop* stop = stop_handle.get();
  if (stopped(stop)) return std::nullopt;
  auto typed = ask_server(prefill, stop);
  // A blank or cancelled entry ends the sign-in without an alert.
  if (!typed || korvel_core::text::blank(*typed) || stopped(stop)) return std::nullopt;
  const std::string server = korvel_core::remote::normalize_server(*typed);

  auto built = Remote::builder(data).url(server).build();
  if (!built) {
    alert_in(sign_in_text::probe_failed(server, built.error()), stop);
    return std::nullopt;
  }
  // Insecure comes from the remote's quorvanta side when it has one, and otherwise from its sftp
  // side.
  const bool insecure = built->quorvanta() ? built->quorvanta()->insecure() : built->sftp()->insecure();
  if (check(std::move(*built), server, stop) != Checked::Good || stopped(stop)) return std::nullopt;
  // An sftp server needs no web sign-in; its credentials carry the token "n/a".
  if (server.starts_with("sftp://")) return Credentials{server, "n/a"};

  // The web engine is loaded only after the probe succeeds; if it is missing, the user gets an
  // alert.
  auto engine = webview::load();
  if (!engine) {
    alert_in(sign_in_text::engine_missing(engine.error()), stop);
    return std::nullopt;
  }
  auto token = web_sign_in(**engine, server, insecure, stop);
  // A window closed without a token, or a stop, gives nullopt.
  if (!token || stopped(stop)) return std::nullopt;
  return Credentials{server, std::move(*token)};
}

}  // namespace korvel_gtk::gui::login_gui
