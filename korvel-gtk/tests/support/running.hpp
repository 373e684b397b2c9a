#pragma once
// The real `korvel` program running beside the test, in a session of its
// own with a pseudo-terminal as its controlling terminal ("/dev/tty"), so
// the test can type at it and read what it shows there, and signal it as a
// user would. Standard input is the terminal; standard output and error go
// to files of their own, so the terminal carries only what the program
// writes to "/dev/tty". The child is killed and reaped when the object goes,
// whatever the test did.

#include <termios.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/program.hpp"

namespace korvel_test {

class RunningProgram {
 public:
  explicit RunningProgram(const Launch& launch);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Types `bytes` at the terminal (a "\x03" is Ctrl-C, a "\x04" Ctrl-D).
  void type(std::string_view bytes);
  // Reads from the terminal until everything shown so far contains `text`
  // (the terminal's "\r\n" line ends read as "\n"); false when it does not
  // within `limit`.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Everything the program has shown on the terminal so far.
  const std::string& shown();
  // The terminal's current settings.
  termios settings() const;

  // Sends the signal to the program.
  void signal(int sig) const;
  pid_t pid() const { return pid_; }
  // True once standard output contains `text` (within `limit`).
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits for the program to end: exit status, or 128 + signal; none when it
  // has not ended within `limit` (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::string out() const;
  std::string err() const;

 private:
  void drain(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string shown_;
  std::optional<int> status_;
};

}  // namespace korvel_test
