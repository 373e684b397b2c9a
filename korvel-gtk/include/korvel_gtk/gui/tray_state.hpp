#pragma once
// What each tray state looks like: the icon's name (its file is the name plus
// ".svg" in the icons folder) and the title the panel shows for it.

#include <string_view>

#include "korvel_gtk/gui/tray.hpp"

namespace korvel_gtk::gui {

inline constexpr TrayState all_states[] = {TrayState::SignedOut, TrayState::Ok, TrayState::Syncing,
                                           TrayState::Error};

std::string_view icon_name(TrayState state);
std::string_view title(TrayState state);

}  // namespace korvel_gtk::gui
