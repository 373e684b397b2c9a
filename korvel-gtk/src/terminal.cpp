/*
 * Turns off echo on a terminal for one scope and records the old settings in one process-wide slot
 * under a mutex. restore can then put them back from elsewhere, for instance just before a signal
 * ends the process. restore acts only while the slot holds a descriptor; the destructor always
 * puts the settings back and empties the slot.
 */
#include "korvel_gtk/terminal.hpp"

#include <unistd.h>

#include <mutex>

namespace korvel_gtk::terminal {
namespace {

struct Saved {
  std::mutex mutex;
  int fd = -1;
  termios settings{};
};

Saved& saved() {
  static Saved s;
  return s;
}

void put_back(int fd, const termios& settings) {
  while (::tcsetattr(fd, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
}

}  // namespace

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (::tcgetattr(fd, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  auto& s = saved();
  std::lock_guard g(s.mutex);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return;
  s.fd = fd;
  s.settings = saved_;
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  auto& s = saved();
  std::lock_guard g(s.mutex);
  put_back(fd_, saved_);
  s.fd = -1;
}

void restore() {
  auto& s = saved();
  std::lock_guard g(s.mutex);
  if (s.fd < 0) return;
  put_back(s.fd, s.settings);
  s.fd = -1;
}

}  // namespace korvel_gtk::terminal
