/*
 * Runs a sign-in server probe on a detached thread with its own small runtime, then hands the
 * result to the GTK main loop. There the `Probe` is marked finished and its dialog, if any, gets
 * an ACCEPT response. The `Probe` is shared by the caller, the thread and the main-loop callback.
 * `running` counts probe threads that have not yet ended, for `in_flight`.
 */
#include "korvel_gtk/gui/background_probe.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "korvel_core/async/runtime.hpp"
#include "korvel_gtk/gui/sign_in_text.hpp"

namespace korvel_gtk::gui::background_probe {
namespace {

namespace runtime = korvel_core::async::runtime;

// Incremented before the thread is created and decremented as the thread's last step, or at once
// when creation fails.
std::atomic<std::size_t> running{0};

// On the GTK thread: the probe has ended.
gboolean report(gpointer data) {
  // `data` is the heap `shared_ptr` made in `post`; `forget` deletes it when GLib drops the
  // source.
  auto& probe = **static_cast<std::shared_ptr<Probe>*>(data);
  probe.finished = true;
  if (probe.dialog) gtk_dialog_response(probe.dialog, GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

void forget(gpointer data) { delete static_cast<std::shared_ptr<Probe>*>(data); }

void post(std::shared_ptr<Probe> probe) {
  // GLib runs `report` at once when called on the thread that owns the default context; otherwise
  // it is queued there.
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, report,
                             new std::shared_ptr<Probe>(std::move(probe)), forget);
}

std::optional<std::string> run(korvel_core::remote::Remote remote, const std::string& server) {
  std::optional<korvel_core::remote::Remote> held(std::move(remote));
  try {
    // One worker: the probe is a single request; the blocking pool is
    // required by the runtime but idle here.
    runtime::Runtime rt(runtime::Options{.workers = 1, .blocking = 1});
    auto answer = runtime::block_on(rt.handle(), held->probe());
    held.reset();  // before the runtime its requests ran on
    // The outer error means the probe never ran; the inner one means it ran and the server check
    // failed.
    if (!answer) return sign_in_text::probe_not_started(server, answer.error().to_string());
    if (!*answer) return sign_in_text::probe_failed(server, answer->error());
    return std::nullopt;
  } catch (const std::system_error& e) {
    return sign_in_text::probe_not_started(server, e.code().message());
  }
}

}  // namespace

std::shared_ptr<Probe> start(korvel_core::remote::Remote remote, std::string server, GtkDialog* dialog) {
  auto probe = std::make_shared<Probe>();
  probe->dialog = dialog;
  ++running;
  try {
    std::thread([probe, remote = std::move(remote), server]() mutable {
      probe->failure = run(std::move(remote), server);
      post(probe);
      // The thread gives up its reference before it stops counting itself as running.
      probe.reset();
      --running;
    }).detach();
  } catch (const std::system_error& e) {
    // Thread creation failed: the count is undone, and the failure is posted like a finished
    // probe, so the dialog still gets its response.
    --running;
    probe->failure = sign_in_text::probe_not_started(server, e.code().message());
    post(probe);
  }
  return probe;
}

std::size_t in_flight() { return running.load(); }

}  // namespace korvel_gtk::gui::background_probe
