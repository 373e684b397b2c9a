#include "korvel_gtk/modes.hpp"

#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"

namespace korvel_gtk::modes {
namespace {

constexpr std::string_view log_target = "korvel_gtk";

using events::Event;
using gui::TrayState;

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
  auto first = std::visit(korvel_core::overloaded{
                              [&](const Boot::Env& b) -> korvel_core::Expected<void, app::Error> {
                                return host.connect(b.credentials, &tray);
                              },
                              [&](const Boot::Stored& b) -> korvel_core::Expected<void, app::Error> {
                                (void)host.connect(b.credentials, &tray);
                                return {};
                              },
                              [](const auto&) -> korvel_core::Expected<void, app::Error> { return {}; },
                          },
                          boot.source);
  if (!first) {
    tray.shutdown();
    return first;
  }

  for (bool waiting = true; waiting;) {
    switch (events.next()) {
      case Event::Login: {
        auto credentials = tray.login(prefill);
        if (!credentials) break;
        if (host.connected()) host.disconnect(&tray, true);
        (void)host.connect(*credentials, &tray);
        break;
      }
      case Event::Logout:
        if (host.connected()) host.disconnect(&tray, true);
        tray.status(false, TrayState::SignedOut);
        break;
      case Event::Status:
        if (host.connected()) tray.status(true, static_cast<TrayState>(host.upload_status() + 1));
        break;
      case Event::Tick:
        if (host.connected() && host.mount_ended()) {
          KLOG_INFO("unmounted");
          waiting = false;
        }
        break;
      case Event::Quit:
      case Event::Closed:
      case Event::Interrupt:
        waiting = false;
        break;
    }
  }
  if (host.connected()) host.disconnect(&tray, false);
  tray.shutdown();
  return {};
}

}  // namespace korvel_gtk::modes
