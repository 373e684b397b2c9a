#pragma once
// The desktop shell's start: writes the tray icons, starts the tray thread and
// waits for it to report ready. A failure is never shown: the program then
// runs in terminal mode.

#include <filesystem>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_gtk/app/boot.hpp"

namespace korvel_gtk::gui {

// The running tray: its handle and the receiving end of its events.
struct Shell {};

// The tray is not part of the program yet, so this always fails and every
// run is in terminal mode.
korvel_core::Expected<Shell, korvel_core::IoError> init(const std::filesystem::path& data,
                                                        const std::filesystem::path& mount, const Boot& boot);

}  // namespace korvel_gtk::gui
