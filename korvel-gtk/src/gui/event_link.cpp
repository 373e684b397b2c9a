/*
 * Forwards events to a shared queue under a mutex until cut() drops that queue. When Shared is
 * destroyed, Closed is posted unless cut() ran first.
 */
#include "korvel_gtk/gui/event_link.hpp"

#include <mutex>

namespace korvel_gtk::gui {

struct EventLink::Shared {
  std::mutex mutex;
  std::shared_ptr<events::Events> events;

  ~Shared() {
    if (events) events->post(events::Event::Closed);
  }
};

EventLink::EventLink(std::shared_ptr<events::Events> events) : shared_(std::make_shared<Shared>()) {
  shared_->events = std::move(events);
}

void EventLink::send(events::Event event) const {
  std::lock_guard g(shared_->mutex);
  if (shared_->events) shared_->events->post(event);
}

void EventLink::cut() const {
  std::lock_guard g(shared_->mutex);
  shared_->events.reset();
}

}  // namespace korvel_gtk::gui
