#pragma once
// The controlling terminal's echo: switched off while a secret is typed, and
// always switched back on, also when a signal ends the program while the
// secret is being read.

#include <termios.h>

namespace korvel_gtk::terminal {

// Turns echo off on `fd` (a terminal) for its lifetime. While one lives, the
// settings it replaced are what `restore` puts back.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Echo is off (false when `fd` is no terminal).
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Puts back the settings of the live EchoOff, if any. For the path that ends
// the program on a signal; safe from any thread.
void restore();

}  // namespace korvel_gtk::terminal
