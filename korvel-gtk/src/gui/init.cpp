#include <cerrno>

#include "korvel_gtk/gui.hpp"

namespace korvel_gtk::gui {

korvel_core::Expected<Shell, korvel_core::IoError> init(const std::filesystem::path&, const std::filesystem::path&,
                                                        const Boot&, std::shared_ptr<events::Events>) {
  return korvel_core::unexpected(korvel_core::IoError::with_text(ENOTSUP, "the tray is not available"));
}

}  // namespace korvel_gtk::gui
