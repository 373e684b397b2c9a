#pragma once
// The tray's way back into the main task's event queue. Every menu item that
// sends an event holds a copy. When the last copy goes (the tray thread has
// ended) the main task hears that the tray has gone; a link that was cut
// (the main task gave up waiting for the tray to start) carries nothing.

#include <memory>

#include "korvel_gtk/events.hpp"

namespace korvel_gtk::gui {

class EventLink {
 public:
  explicit EventLink(std::shared_ptr<events::Events> events);

  // Ignored once the link is cut.
  void send(events::Event event) const;
  void cut() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvel_gtk::gui
