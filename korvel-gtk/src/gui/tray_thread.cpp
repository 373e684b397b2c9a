// The tray thread's life: GTK's start, the choice of host, the icon or
// indicator, the messages from the main task, and the end.

#include "korvel_gtk/gui/tray_thread.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "korvel_core/activity.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/utf8.hpp"
#include "korvel_gtk/gui/dashboard.hpp"
#include "korvel_gtk/gui/icons.hpp"
#include "korvel_gtk/gui/log_writer.hpp"
#include "korvel_gtk/gui/login_gui.hpp"
#include "korvel_gtk/gui/menu.hpp"
#include "korvel_gtk/gui/placement.hpp"
#include "korvel_gtk/gui/probe.hpp"
#include "korvel_gtk/gui/tray_queue.hpp"
#include "korvel_gtk/gui/tray_state.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is the legacy tray's only API

namespace korvel_gtk::gui {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "korvel_gtk::gui::tray";

using korvel_core::IoError;

// The thread's one report: its queue, or why it did not start. A report
// nobody waits for any more is dropped, with the queue's sending end.
struct Handshake {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<korvel_core::Expected<TraySender, IoError>> report;
  bool abandoned = false;
  bool ended = false;  // the thread ended (with or without a report)

  // False when the report came too late: the program went on without a tray.
  bool send(korvel_core::Expected<TraySender, IoError> r) {
    {
      std::lock_guard g(mutex);
      if (abandoned) return false;
      report.emplace(std::move(r));
    }
    ready.notify_all();
    return true;
  }
};

// Set once the thread has left its main loop and let go of GTK's objects.
struct Finished {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;

  void mark() {
    {
      std::lock_guard g(mutex);
      ended = true;
    }
    done.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    done.wait_for(lock, limit, [&] { return ended; });
  }
};

// The icon on the panel: the indicator or the legacy status icon.
struct Presence {
  explicit Presence(Ui state) : ui(std::move(state)) {}
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  Ui ui;
  // Owns its menu: it takes the new menu's floating reference and lets go of
  // the one before, which ends that menu.
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* popup = nullptr;  // the legacy icon's newest menu
  GtkWidget* alert = nullptr;  // the open error message, cleared when it goes

  ~Presence() {
    if (indicator) g_object_unref(indicator);
    if (status_icon) g_object_unref(status_icon);
    if (popup) gtk_widget_destroy(popup);
    if (alert) gtk_widget_destroy(alert);
  }

  // Not run as a dialog of its own loop: the icon keeps following the
  // session while the message waits for the user.
  void show_alert(const std::string& text) {
    if (alert) gtk_widget_destroy(alert);
    alert = login_gui::new_alert(text);
    g_object_add_weak_pointer(G_OBJECT(alert), reinterpret_cast<gpointer*>(&alert));
    g_signal_connect(alert, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(alert);
  }

  void set_indicator_menu() { app_indicator_set_menu(indicator, GTK_MENU(build_menu(ui))); }

  void show(TrayState state) {
    const std::string name(icon_name(state));
    const std::string text(title(state));
    if (indicator) {
      app_indicator_set_icon_full(indicator, name.c_str(), text.c_str());
      app_indicator_set_title(indicator, text.c_str());
    } else {
      gtk_status_icon_set_from_file(status_icon, icons::svg_path(ui.icons, state).c_str());
      gtk_status_icon_set_tooltip_text(status_icon, text.c_str());
      gtk_status_icon_set_title(status_icon, text.c_str());
    }
  }

  void popup_menu(guint button, guint32 time) {
    GtkWidget* menu = build_menu(ui);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, button, time);
    if (popup) gtk_widget_destroy(popup);
    popup = menu;
  }

  // False at Quit.
  bool handle(TrayMsg& message) {
    if (auto* m = std::get_if<TrayMsg::Status>(&message.what)) {
      show(m->state);
      const bool changed = ui.signed_in != m->signed_in;
      ui.signed_in = m->signed_in;
      if (changed && indicator) set_indicator_menu();
    } else if (auto* m = std::get_if<TrayMsg::Activity>(&message.what)) {
      ui.activity = std::move(m->activity);
      // An open dashboard shows the new session's transfers, not the ended one's.
      follow_stats(ui.activity);
      if (indicator) set_indicator_menu();
    } else if (auto* m = std::get_if<TrayMsg::Login>(&message.what)) {
      m->reply.set_value(login_gui::login_webkit(m->server, ui.ctx.data, m->stop));
      ui.ctx.events.send(events::Event::Answered);
    } else if (auto* m = std::get_if<TrayMsg::Alert>(&message.what)) {
      show_alert(m->text);
    } else if (std::holds_alternative<TrayMsg::ClearAlert>(message.what)) {
      if (alert) gtk_widget_destroy(alert);
    } else {
      gtk_main_quit();
      return false;
    }
    return true;
  }
};

void on_activate(GtkStatusIcon* icon, gpointer data) {
  auto* self = static_cast<Presence*>(data);
  if (self->ui.activity) {
    std::optional<Hint> hint;
    GdkScreen* screen = nullptr;
    GdkRectangle area;
    GtkOrientation orientation;
    if (gtk_status_icon_get_geometry(icon, &screen, &area, &orientation) && screen)
      hint = placement_hint(area.x, area.y, area.width, area.height, gdk_screen_get_height(screen));
    show_stats(self->ui.activity, hint);
    return;
  }
  self->popup_menu(0, gtk_get_current_event_time());
}

void on_popup(GtkStatusIcon*, guint button, guint time, gpointer data) {
  static_cast<Presence*>(data)->popup_menu(button, time);
}

gboolean on_query_tooltip(GtkStatusIcon* icon, gint, gint, gboolean, GtkTooltip* tooltip, gpointer data) {
  auto* self = static_cast<Presence*>(data);
  if (!self->ui.signed_in || !self->ui.activity) return FALSE;
  gchar* current = gtk_status_icon_get_tooltip_text(icon);
  const std::string text = std::string(current ? current : "Quorvanta") + " \u00b7 " +
                           korvel_core::activity::rate_line(self->ui.activity->snapshot());
  g_free(current);
  gtk_tooltip_set_text(tooltip, text.c_str());
  return TRUE;
}

std::string theme_path(const fs::path& icons) {
  return korvel_core::utf8::valid(icons.native()) ? icons.native() : std::string(".");
}

void tray_thread(std::shared_ptr<Handshake> handshake, Ctx ctx, fs::path icons) {
  pthread_setname_np(pthread_self(), "korvel-tray");
  if (!gtk_init_check(nullptr, nullptr)) {
    handshake->send(korvel_core::unexpected(IoError::with_text(EIO, "could not connect GTK to the desktop session")));
    return;
  }
  install_log_writer();

  auto presence = std::make_unique<Presence>(Ui{std::move(ctx), icons, nullptr, false, true});
  if (probe::watcher_present()) {
    presence->indicator = app_indicator_new_with_path("quorvanta", "icon-base",
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                      theme_path(icons).c_str());
    app_indicator_set_title(presence->indicator, std::string(title(TrayState::SignedOut)).c_str());
    app_indicator_set_status(presence->indicator, APP_INDICATOR_STATUS_ACTIVE);
    presence->set_indicator_menu();
  } else if (probe::xembed_host_present()) {
    presence->ui.stats = false;
    presence->status_icon =
        gtk_status_icon_new_from_file(icons::svg_path(icons, TrayState::SignedOut).c_str());
    const std::string text(title(TrayState::SignedOut));
    gtk_status_icon_set_tooltip_text(presence->status_icon, text.c_str());
    gtk_status_icon_set_title(presence->status_icon, text.c_str());
    g_signal_connect(presence->status_icon, "activate", G_CALLBACK(on_activate), presence.get());
    g_signal_connect(presence->status_icon, "popup-menu", G_CALLBACK(on_popup), presence.get());
    g_signal_connect(presence->status_icon, "query-tooltip", G_CALLBACK(on_query_tooltip), presence.get());
  } else {
    // The legacy icon would be invisible: nobody could sign in or quit.
    KLOG_WARN("no tray on this desktop (no StatusNotifier watcher, no system tray), running in terminal mode");
    handshake->send(korvel_core::unexpected(IoError::with_text(ENOTSUP, "no tray host on the desktop session")));
    return;
  }

  Presence* self = presence.get();
  TraySender sender = attach_queue(g_main_context_default(), [self](TrayMsg& m) { return self->handle(m); });
  // Too late, the icon would stay on the panel with nobody behind it: its
  // menu's items would reach no one, not even Quit.
  if (handshake->send(std::move(sender))) {
    gtk_main();
  } else {
    KLOG_WARN(
        "the tray was ready after the program went on without it; running in terminal mode, with no icon");
  }
  presence.reset();
  // Let GTK finish what destroying the icon and menus queued (a bounded
  // number of rounds: a source that is always ready must not keep the
  // thread from ending).
  for (int round = 0; round < 100 && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
}

class ThreadTray final : public Tray {
 public:
  ThreadTray(TraySender sender, std::shared_ptr<Finished> finished, std::chrono::milliseconds limit)
      : sender_(std::move(sender)), finished_(std::move(finished)), limit_(limit) {}

  void status(bool signed_in, TrayState state) override {
    if (sender_) sender_->send(TrayMsg{TrayMsg::Status{signed_in, state}});
  }
  void activity(std::shared_ptr<korvel_core::activity::Activity> activity) override {
    if (sender_) sender_->send(TrayMsg{TrayMsg::Activity{std::move(activity)}});
  }
  std::future<std::optional<Credentials>> login(std::string prefill) override {
    std::promise<std::optional<Credentials>> reply;
    auto answer = reply.get_future();
    auto stop = std::make_shared<login_gui::Stop>();
    {
      std::lock_guard g(stop_mutex_);
      stop_ = stop;
    }
    if (!sender_ || !sender_->send(TrayMsg{TrayMsg::Login{std::move(prefill), std::move(reply), std::move(stop)}})) {
      std::promise<std::optional<Credentials>> none;
      none.set_value(std::nullopt);
      return none.get_future();
    }
    return answer;
  }
  void cancel_login() override {
    std::shared_ptr<login_gui::Stop> stop;
    {
      std::lock_guard g(stop_mutex_);
      stop = stop_;
    }
    if (stop) stop->request();
  }
  void alert(std::string text) override {
    if (sender_) sender_->send(TrayMsg{TrayMsg::Alert{std::move(text)}});
  }
  void clear_alert() override {
    if (sender_) sender_->send(TrayMsg{TrayMsg::ClearAlert{}});
  }
  void shutdown() override {
    if (!sender_) return;
    sender_->send(TrayMsg{TrayMsg::Quit{}});
    sender_.reset();
    finished_->wait(limit_);
  }

 private:
  std::optional<TraySender> sender_;
  std::mutex stop_mutex_;
  std::shared_ptr<login_gui::Stop> stop_;  // of the newest sign-in
  std::shared_ptr<Finished> finished_;
  std::chrono::milliseconds limit_;
};

}  // namespace

korvel_core::Expected<std::unique_ptr<Tray>, IoError> spawn_tray(Ctx ctx, fs::path icons,
                                                                 std::chrono::milliseconds limit) {
  auto handshake = std::make_shared<Handshake>();
  auto finished = std::make_shared<Finished>();
  try {
    std::thread([handshake, finished, ctx = std::move(ctx), icons = std::move(icons)]() mutable {
      tray_thread(handshake, std::move(ctx), std::move(icons));
      {
        std::lock_guard g(handshake->mutex);
        handshake->ended = true;
      }
      handshake->ready.notify_all();
      finished->mark();
    }).detach();
  } catch (const std::system_error& e) {
    return korvel_core::unexpected(IoError::os(e.code().value()));
  }

  std::unique_lock lock(handshake->mutex);
  handshake->ready.wait_for(lock, limit, [&] { return handshake->report.has_value() || handshake->ended; });
  if (!handshake->report) {
    handshake->abandoned = true;
    return korvel_core::unexpected(IoError::with_text(ETIMEDOUT, "tray thread did not start"));
  }
  auto report = std::move(*handshake->report);
  handshake->report.reset();
  if (!report) return korvel_core::unexpected(std::move(report).error());
  return std::unique_ptr<Tray>(std::make_unique<ThreadTray>(std::move(*report), finished, limit));
}

}  // namespace korvel_gtk::gui

G_GNUC_END_IGNORE_DEPRECATIONS
