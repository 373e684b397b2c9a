#pragma once
// The signals that end the program: SIGINT (Ctrl-C), SIGTERM (a service stop,
// a desktop logout) and SIGHUP (the terminal closed). They are blocked in
// every thread from the first line of `main` on and taken by one listener
// thread, so none of them can fall back to its default action halfway
// through a disconnect.
//
// Until the main task arms the listener, a signal ends the program as its
// default action would, with the terminal's echo put back first. Once armed,
// each signal is handed to the armed callback instead.

#include <functional>
#include <memory>

#include <signal.h>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_gtk::signals {

// SIGINT, SIGTERM and SIGHUP.
sigset_t ending();

// Blocks `ending()` in the calling thread. Call it before any other thread
// starts, so that all of them inherit the mask.
void block();

class Listener {
 public:
  // Starts the listener thread. Needs `block()` first.
  static korvel_core::Expected<std::unique_ptr<Listener>, korvel_core::IoError> start();
  // Stops and joins the thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // From now on every signal calls `interrupt` (on the listener thread).
  void arm(std::function<void()> interrupt);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel_gtk::signals
