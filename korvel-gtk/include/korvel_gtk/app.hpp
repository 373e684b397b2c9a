#pragma once
// Start-up, in order: the command line, the data directory, the instance
// lock, the log, and where the credentials come from. Nothing is touched on
// disk before the command line has been accepted, and nothing but korvel.lock
// before the lock is held, so a second instance leaves the logs alone.

#include <filesystem>
#include <string>

#include "korvel_core/expected.hpp"
#include "korvel_gtk/app/boot.hpp"
#include "korvel_gtk/app/error.hpp"

namespace korvel_gtk::app {

struct Init {
  Boot boot;
  std::filesystem::path mount;  // MOUNT, else $HOME/Quorvanta (relative "Quorvanta" without HOME)
  std::filesystem::path data;   // --data, else default_data()
  std::string prefill;          // see BootChoice
  bool data_given = false;      // --data was on the command line
};

korvel_core::Expected<Init, Stop> init(int argc, const char* const* argv);

}  // namespace korvel_gtk::app
