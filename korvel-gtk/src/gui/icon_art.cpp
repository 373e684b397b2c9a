// The four tray drawings the program carries: a cloud outline for the
// signed-out state, and the same cloud opened at its lower right for a badge
// (green check: ok, blue turning arrow: syncing, red exclamation mark:
// error). Colours are written only as stroke:#hex and fill:#hex declarations
// and widths only as stroke-width attributes, the forms the white redraw of
// update_svg works on. The cloud's outline stops short of the badge rather
// than being hidden by it, because the redraw drops coloured fills.

#include "korvel_gtk/gui/icons.hpp"

namespace korvel_gtk::gui::icons {
namespace {

constexpr std::string_view icon_base = R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="512" height="512" viewBox="0 0 512 512">
  <path d="M128 364 A72 72 0 0 1 121.1 220.3 A124 124 0 0 1 367.1 189 A88 88 0 0 1 380 364 Z" style="fill:none;stroke:#2f6f8f;stroke-linecap:round;stroke-linejoin:round" stroke-width="64"/>
</svg>
)svg";

constexpr std::string_view icon_ok = R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="512" height="512" viewBox="0 0 512 512">
  <path d="M252.3 364 H128 A72 72 0 0 1 121.1 220.3 A124 124 0 0 1 367.1 189 A88 88 0 0 1 467.1 263.6" style="fill:none;stroke:#2f6f8f;stroke-linecap:round;stroke-linejoin:round" stroke-width="64"/>
  <circle cx="400" cy="400" r="96" style="fill:#2e9e5b;stroke:#2e9e5b" stroke-width="24"/>
  <path d="M354 404 L388 438 L448 372" style="fill:none;stroke:#fff;stroke-linecap:round;stroke-linejoin:round" stroke-width="64"/>
</svg>
)svg";

constexpr std::string_view icon_sync = R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="512" height="512" viewBox="0 0 512 512">
  <path d="M252.3 364 H128 A72 72 0 0 1 121.1 220.3 A124 124 0 0 1 367.1 189 A88 88 0 0 1 467.1 263.6" style="fill:none;stroke:#2f6f8f;stroke-linecap:round;stroke-linejoin:round" stroke-width="64"/>
  <circle cx="400" cy="400" r="96" style="fill:#2f7fd0;stroke:#2f7fd0" stroke-width="24"/>
  <path d="M400 356 A44 44 0 1 1 356 400" style="fill:none;stroke:#fff;stroke-linecap:round" stroke-width="44"/>
  <path d="M326 400 L356 364 L386 400 Z" style="fill:#fff;stroke:#fff;stroke-linejoin:round" stroke-width="12"/>
</svg>
)svg";

constexpr std::string_view icon_error = R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="512" height="512" viewBox="0 0 512 512">
  <path d="M252.3 364 H128 A72 72 0 0 1 121.1 220.3 A124 124 0 0 1 367.1 189 A88 88 0 0 1 467.1 263.6" style="fill:none;stroke:#2f6f8f;stroke-linecap:round;stroke-linejoin:round" stroke-width="64"/>
  <circle cx="400" cy="400" r="96" style="fill:#d0412f;stroke:#d0412f" stroke-width="24"/>
  <path d="M400 344 V410" style="fill:none;stroke:#fff;stroke-linecap:round" stroke-width="64"/>
  <circle cx="400" cy="458" r="28" style="fill:#fff"/>
</svg>
)svg";

}  // namespace

std::string_view drawing(TrayState state) {
  switch (state) {
    case TrayState::SignedOut:
      return icon_base;
    case TrayState::Ok:
      return icon_ok;
    case TrayState::Syncing:
      return icon_sync;
    case TrayState::Error:
      return icon_error;
  }
  return icon_base;
}

}  // namespace korvel_gtk::gui::icons
