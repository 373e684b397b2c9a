#pragma once
// The tray's state icons. The program carries its four drawings and writes
// them into the data directory's icons folder at every start, redrawn in a
// white line style that reads on a dark panel: strokes white, coloured fills
// dropped, outlines thinner. The indicator finds them through its icon theme
// path, the legacy status icon by file path.

#include <filesystem>
#include <string>
#include <string_view>

#include "korvel_core/expected.hpp"
#include "korvel_gtk/gui/tray.hpp"

namespace korvel_gtk::gui::icons {

// The drawing of a state as the program carries it.
std::string_view drawing(TrayState state);

// Creates `folder` (and its parents) and writes the four rewritten drawings
// into it, replacing what is there. The first error stops the writing.
korvel_core::Expected<void, std::error_code> ensure_icons(const std::filesystem::path& folder);

// Every `stroke:#hex` becomes white, every `fill:#hex` that is not white
// becomes `fill:none`, and every stroke-width="N" attribute shrinks to 60 %
// (three decimals).
std::string update_svg(std::string_view svg);

// The state's file in `folder`; empty when the path is not UTF-8 or holds a
// NUL (GTK takes it as a C string in UTF-8).
std::string svg_path(const std::filesystem::path& folder, TrayState state);

}  // namespace korvel_gtk::gui::icons
