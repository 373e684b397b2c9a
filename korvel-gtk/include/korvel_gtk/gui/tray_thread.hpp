#pragma once
// The tray thread ("korvel-tray"): all of the program's GTK work, with its own
// main loop. It shows the indicator when the session bus has a StatusNotifier
// watcher, else the legacy status icon in the screen's system tray; with
// neither host it logs so and does not start.

#include <chrono>
#include <filesystem>
#include <memory>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_gtk/gui/tray.hpp"
#include "korvel_gtk/gui/ui.hpp"

namespace korvel_gtk::gui {

// Starts the thread and waits up to `limit` for it to report ready; a thread
// ready only later takes its icon down again and ends. The handle's shutdown
// waits (as long again at most) for the thread to end.
korvel_core::Expected<std::unique_ptr<Tray>, korvel_core::IoError> spawn_tray(
    Ctx ctx, std::filesystem::path icons, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace korvel_gtk::gui
