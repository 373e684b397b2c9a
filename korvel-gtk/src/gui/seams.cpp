/*
 * Fallbacks that report no dashboard, ignore a statistics request and return no credentials from
 * login.
 */
#include "korvel_gtk/gui/seams.hpp"

namespace korvel_gtk::gui::seams {

bool has_dashboard() { return false; }

void show_stats(std::shared_ptr<korvel_core::activity::Activity>, std::optional<Hint>) {}

std::optional<Credentials> login(const std::string&, const std::filesystem::path&) { return std::nullopt; }

}  // namespace korvel_gtk::gui::seams
