/*
 * Runs at most one session at a time for the program: connect opens it and starts ticks,
 * disconnect closes it and stops ticks, and the destructor disconnects any session still held,
 * without logging out. With a tray, each change of the session's upload status or server standing
 * is forwarded as a Status event. The event queue is shared; the tasks and the signal handler hold
 * it only weakly, so they stop posting once it is gone. Queries report neutral values when there
 * is no session.
 */
#include "korvel_gtk/program.hpp"

#include "korvel_core/async/task.hpp"
#include "korvel_gtk/gui/login_tty.hpp"

namespace korvel_gtk {
namespace {

using korvel_core::async::runtime::Task;
using korvel_core::async::watched::Receiver;
using korvel_core::engine::scheduler::UploadStatus;

// Turns each change of a watched value (the upload status, the server's
// standing) into a status event; ends with its sender or the queue.
template <typename T>
Task<void> forward_status(Receiver<T> status, std::weak_ptr<events::Events> events) {
  // Ends once the sender stops (changed yields false) or the queue has been destroyed.
  while (co_await status.changed()) {
    auto queue = events.lock();
    if (!queue) co_return;
    queue->post(events::Event::Status);
  }
}

}  // namespace

Program::Program(korvel_core::async::runtime::Handle runtime, std::filesystem::path mount,
                 std::filesystem::path data, std::shared_ptr<events::Events> events, signals::Listener* listener)
    : runtime_(runtime),
      mount_(std::move(mount)),
      data_(std::move(data)),
      events_(std::move(events)),
      listener_(listener) {}

Program::~Program() {
  if (session_) disconnect(nullptr, false);
}

// With no signal listener, an Interrupt is posted at once, so the waiting loop ends on its first
// event.
void Program::listen() {
  if (!listener_) {
    events_->post(events::Event::Interrupt);
    return;
  }
  listener_->arm([events = std::weak_ptr(events_)] {
    if (auto queue = events.lock()) queue->post(events::Event::Interrupt);
  });
}

korvel_core::Expected<void, app::Error> Program::connect(const gui::Credentials& credentials, gui::Tray* tray) {
  auto session = korvel_gtk::connect(runtime_, credentials, mount_, data_, tray);
  if (!session) return korvel_core::unexpected(std::move(session).error());
  // Only the tray shows the upload status.
  if (tray) {
    korvel_core::async::runtime::spawn(runtime_, forward_status(session->status, events_));
    korvel_core::async::runtime::spawn(runtime_, forward_status(session->standing, events_));
  }
  // Emplacing replaces any session already held without running disconnect on it.
  session_.emplace(std::move(*session));
  events_->start_ticks();
  return {};
}

void Program::disconnect(gui::Tray* tray, bool logout) {
  if (!session_) return;
  // The session is taken out first, so queries made while disconnecting see no session.
  Session session = std::move(*session_);
  session_.reset();
  events_->stop_ticks();
  korvel_gtk::disconnect(runtime_, std::move(session), data_, tray, logout);
}

bool Program::mount_ended() const { return session_ && session_->session.ended(); }

// 0 without a session, else the status's integer value.
int Program::upload_status() const {
  return session_ ? static_cast<int>(session_->status.get()) : 0;
}

// None when there is no session or the server answers; otherwise the report's reason.
std::optional<std::string> Program::trouble() const {
  if (!session_) return std::nullopt;
  auto report = session_->standing.get();
  if (report.kind == korvel_core::remote::standing::Kind::Answers) return std::nullopt;
  return std::move(report.why);
}

std::optional<gui::Credentials> Program::sign_in(const std::string& prefill) {
  return gui::login_tty::login_tty(runtime_, prefill);
}

}  // namespace korvel_gtk
