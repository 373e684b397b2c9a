/*
 * Sets up the tray GUI. It writes the tray icons into an icons folder under data's folder, starts
 * the tray with an event link, and posts Login at once when the boot source is Boot::Prefill. A
 * failure in either of the first two steps returns an error and no Shell.
 */
#include <cerrno>

#include "korvel_gtk/gui.hpp"
#include "korvel_gtk/gui/event_link.hpp"
#include "korvel_gtk/gui/icons.hpp"
#include "korvel_gtk/gui/tray_thread.hpp"

namespace korvel_gtk::gui {

korvel_core::Expected<Shell, korvel_core::IoError> init(const Data& data, const std::filesystem::path& mount,
                                                        const Boot& boot, std::shared_ptr<events::Events> events) {
  const auto icons = data.folder / "icons";
  if (auto written = icons::ensure_icons(icons); !written)
    return korvel_core::unexpected(korvel_core::IoError::os(written.error().value()));
  EventLink link(events);
  auto tray = spawn_tray(Ctx{mount, data.folder, data.given, link}, icons);
  if (!tray) {
    // A tray that answers late must not reach the terminal mode's queue.
    link.cut();
    return korvel_core::unexpected(std::move(tray).error());
  }
  if (std::holds_alternative<Boot::Prefill>(boot.source)) events->post(events::Event::Login);
  return Shell{std::move(*tray)};
}

}  // namespace korvel_gtk::gui
