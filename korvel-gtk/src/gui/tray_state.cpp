/*
 * Maps each tray state to its icon name and its title. The returns after each switch cover values
 * outside the enumeration.
 */
#include "korvel_gtk/gui/tray_state.hpp"

namespace korvel_gtk::gui {

std::string_view icon_name(TrayState state) {
  switch (state) {
    case TrayState::SignedOut:
      return "icon-base";
    case TrayState::Ok:
      return "icon-ok";
    case TrayState::Syncing:
      return "icon-sync";
    case TrayState::Error:
      return "icon-error";
  }
  return "icon-base";
}

std::string_view title(TrayState state) {
  switch (state) {
    case TrayState::SignedOut:
      return "Quorvanta \u2014 not signed in";
    case TrayState::Ok:
      return "Quorvanta";
    case TrayState::Syncing:
      return "Quorvanta \u2014 syncing";
    case TrayState::Error:
      return "Quorvanta \u2014 sync error";
  }
  return "Quorvanta";
}

}  // namespace korvel_gtk::gui
