#pragma once
// The program's own `modes::Host`: the real session over the mount, the
// terminal sign-in, the 2 s tick and the interrupts in the event queue.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korvel_core/async/runtime.hpp"
#include "korvel_gtk/events.hpp"
#include "korvel_gtk/modes.hpp"
#include "korvel_gtk/session.hpp"
#include "korvel_gtk/signals.hpp"

namespace korvel_gtk {

class Program final : public modes::Host {
 public:
  // `listener` may be null: listening for signals could not be set up, and
  // the first wait then reports an interrupt at once.
  Program(korvel_core::async::runtime::Handle runtime, std::filesystem::path mount, std::filesystem::path data,
          std::shared_ptr<events::Events> events, signals::Listener* listener);
  // Disconnects a session still there.
  ~Program() override;

  void listen() override;
  korvel_core::Expected<void, app::Error> connect(const gui::Credentials& credentials, gui::Tray* tray) override;
  void disconnect(gui::Tray* tray, bool logout) override;
  bool connected() const override { return session_.has_value(); }
  bool mount_ended() const override;
  int upload_status() const override;
  std::optional<std::string> trouble() const override;
  std::optional<gui::Credentials> sign_in(const std::string& prefill) override;

 private:
  korvel_core::async::runtime::Handle runtime_;
  std::filesystem::path mount_;
  std::filesystem::path data_;
  std::shared_ptr<events::Events> events_;
  signals::Listener* listener_;
  std::optional<Session> session_;
};

}  // namespace korvel_gtk
