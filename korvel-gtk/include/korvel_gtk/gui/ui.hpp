#pragma once
// The tray thread's state: what it was started with and what the main task
// has told it since. Lives on the tray thread only.

#include <filesystem>
#include <memory>

#include "korvel_gtk/gui/event_link.hpp"

namespace korvel_core::activity {
class Activity;
}

namespace korvel_gtk::gui {

// What the tray thread is started with.
struct Ctx {
  std::filesystem::path mount;  // the mount folder, as given to the program
  std::filesystem::path data;   // the data folder in use
  bool data_given = false;      // the program was started with --data
  EventLink events;
};

struct Ui {
  Ctx ctx;
  std::filesystem::path icons;
  std::shared_ptr<korvel_core::activity::Activity> activity;
  bool signed_in = false;
  // Whether the menu may offer the dashboard (the legacy icon opens it with
  // a left-click instead).
  bool stats = true;
};

}  // namespace korvel_gtk::gui
