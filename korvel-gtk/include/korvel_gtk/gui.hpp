#pragma once
// The desktop shell's start: writes the tray icons, starts the tray thread and
// waits for it to report ready. A failure is never shown: the program then
// runs in terminal mode.

#include <filesystem>
#include <memory>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_gtk/app/boot.hpp"
#include "korvel_gtk/events.hpp"
#include "korvel_gtk/gui/tray.hpp"

namespace korvel_gtk::gui {

// The running tray. Its events (sign in, sign out, quit, gone) are posted
// into the main task's event queue.
struct Shell {
  std::unique_ptr<Tray> tray;
};

// The data folder in use, and whether the program was told it with --data
// (the autostart entry then passes it on).
struct Data {
  std::filesystem::path folder;
  bool given = false;
};

// Writes the icons into the data folder's "icons", starts the tray and waits
// at most 5 s for it. With a server but no token from the environment, a
// sign-in is queued as the first event.
korvel_core::Expected<Shell, korvel_core::IoError> init(const Data& data, const std::filesystem::path& mount,
                                                        const Boot& boot, std::shared_ptr<events::Events> events);

}  // namespace korvel_gtk::gui
