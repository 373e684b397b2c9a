#include "korvel_gtk/modes.hpp"

#include <chrono>
#include <deque>
#include <future>

#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"

namespace korvel_gtk::modes {
namespace {

constexpr std::string_view log_target = "korvel_gtk";

using events::Event;
using gui::TrayState;

// How long a sign-in closed because the program ends may take to answer;
// after that the program ends without its answer.
constexpr auto closing_limit = std::chrono::seconds(5);

std::optional<gui::Credentials> answer_of(std::future<std::optional<gui::Credentials>>& answer) {
  try {
    return answer.get();
  } catch (const std::future_error&) {  // dropped unanswered: the tray has gone
    return std::nullopt;
  }
}

// Tray mode's waiting loop. A sign-in runs on the tray thread while the loop
// goes on reading the queue, so that whatever ends the program also closes
// the sign-in.
struct TrayLoop {
  Host& host;
  events::Events& events;
  gui::Tray& tray;
  const std::string& prefill;
  std::deque<Event> later;  // held back while a sign-in was open
  bool alerted = false;     // an alert is up, as far as the loop knows

  Event next() {
    if (later.empty()) return events.next();
    const Event e = later.front();
    later.pop_front();
    return e;
  }

  // False when the program is to end.
  bool handle(Event event) {
    switch (event) {
      case Event::Login:
        return sign_in();
      case Event::Logout:
        if (host.connected()) host.disconnect(&tray, true);
        tray.status(false, TrayState::SignedOut);
        clear_alert();
        return true;
      case Event::Status:
        if (host.connected()) show_status();
        return true;
      case Event::Tick:
        if (host.connected() && host.mount_ended()) {
          KLOG_INFO("unmounted");
          return false;
        }
        return true;
      case Event::Answered:  // of a sign-in whose answer was already taken
        return true;
      case Event::Quit:
      case Event::Closed:
      case Event::Interrupt:
        return false;
    }
    return true;
  }

  bool sign_in() {
    auto answer = tray.login(prefill);
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const Event e = events.next();
      switch (e) {
        case Event::Answered:  // the loop's condition takes it
        case Event::Login:     // the sign-in it asks for is open
          break;
        case Event::Logout:  // of the session the sign-in may yet replace
          later.push_back(e);
          break;
        default:
          if (!handle(e)) {
            tray.cancel_login();
            answer.wait_for(closing_limit);
            return false;
          }
      }
    }
    auto credentials = answer_of(answer);
    if (!credentials) return true;
    if (host.connected()) host.disconnect(&tray, true);
    connect(*credentials);
    return true;
  }

  // The session's state: the error state while its server cannot be used,
  // else the upload status. Once the server answers, an alert of why it
  // could not be used is no longer true.
  void show_status() {
    if (host.trouble()) {
      tray.status(true, TrayState::Error);
      return;
    }
    tray.status(true, static_cast<TrayState>(host.upload_status() + 1));
    clear_alert();
  }

  void alert(std::string text) {
    tray.alert(std::move(text));
    alerted = true;
  }

  void clear_alert() {
    if (!alerted) return;
    tray.clear_alert();
    alerted = false;
  }

  // A session that fails leaves the program signed out; the icon alone
  // would not say why, nor that a new sign-in is wanted. One that mounts
  // while its server cannot be used says why as well.
  void connect(const gui::Credentials& credentials) {
    auto connected = host.connect(credentials, &tray);
    if (!connected) {
      alert(connected.error().display());
      return;
    }
    clear_alert();
    if (auto trouble = host.trouble()) alert(std::move(*trouble));
  }
};

}  // namespace

korvel_core::Expected<void, app::Error> terminal_mode(Host& host, events::Events& events, const Boot& boot,
                                                      const std::string& prefill) {
  // Environment and terminal credentials end the program when they fail; a
  // saved session that fails just leaves it without a session.
  auto first = [&](const gui::Credentials& c, bool fatal) -> korvel_core::Expected<void, app::Error> {
    host.listen();
    auto connected = host.connect(c, nullptr);
    if (!connected && fatal) return korvel_core::unexpected(std::move(connected).error());
    return {};
  };
  auto started = std::visit(korvel_core::overloaded{
                                [&](const Boot::Env& b) { return first(b.credentials, true); },
                                [&](const Boot::Stored& b) { return first(b.credentials, false); },
                                [&](const auto&) -> korvel_core::Expected<void, app::Error> {
                                  auto credentials = host.sign_in(prefill);
                                  if (!credentials) return {};
                                  return first(*credentials, true);
                                },
                            },
                            boot.source);
  if (!started) return started;
  if (!host.connected()) {
    KLOG_INFO("session not defined ...");
    return {};
  }

  for (bool waiting = true; waiting;) {
    switch (events.next()) {
      case Event::Interrupt:
        KLOG_INFO("exiting ...");
        waiting = false;
        break;
      case Event::Tick:
        if (host.mount_ended()) {
          KLOG_INFO("unmounted");
          waiting = false;
        }
        break;
      default:  // no tray in this mode
        break;
    }
  }
  host.disconnect(nullptr, false);
  return {};
}

korvel_core::Expected<void, app::Error> tray_mode(Host& host, events::Events& events, gui::Tray& tray,
                                                  const Boot& boot, const std::string& prefill) {
  host.listen();
  TrayLoop loop{host, events, tray, prefill, {}, false};
  auto first = std::visit(korvel_core::overloaded{
                              [&](const Boot::Env& b) -> korvel_core::Expected<void, app::Error> {
                                auto connected = host.connect(b.credentials, &tray);
                                if (!connected) return connected;
                                if (auto trouble = host.trouble()) loop.alert(std::move(*trouble));
                                return {};
                              },
                              [&](const Boot::Stored& b) -> korvel_core::Expected<void, app::Error> {
                                loop.connect(b.credentials);
                                return {};
                              },
                              [](const auto&) -> korvel_core::Expected<void, app::Error> { return {}; },
                          },
                          boot.source);
  if (!first) {
    tray.shutdown();
    return first;
  }

  while (loop.handle(loop.next())) {
  }
  if (host.connected()) host.disconnect(&tray, false);
  tray.shutdown();
  return {};
}

}  // namespace korvel_gtk::modes
