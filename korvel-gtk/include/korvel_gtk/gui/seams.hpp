#pragma once
// Where the activity dashboard and the graphical sign-in plug into the tray.
// Neither is part of the program yet: the tray offers no "Statistics" item,
// a left-click on the legacy icon opens the menu, and a sign-in asked of the
// tray answers with no credentials. Each becomes a call into its module here.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korvel_gtk/gui/credentials.hpp"
#include "korvel_gtk/gui/placement.hpp"

namespace korvel_core::activity {
class Activity;
}

namespace korvel_gtk::gui::seams {

// Whether the dashboard exists to be offered.
bool has_dashboard();
// Opens the dashboard of `activity` near `hint`, or closes it when open.
void show_stats(std::shared_ptr<korvel_core::activity::Activity> activity, std::optional<Hint> hint);
// The graphical sign-in with `prefill` as the server; runs nested main loops
// on the tray thread. `data` is the data folder in use.
std::optional<Credentials> login(const std::string& prefill, const std::filesystem::path& data);

}  // namespace korvel_gtk::gui::seams
