#pragma once
// What every sign-in produces and every connect consumes.

#include <string>

namespace korvel_gtk::gui {

struct Credentials {
  std::string server;  // normalised server address
  std::string token;   // session token

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

}  // namespace korvel_gtk::gui
