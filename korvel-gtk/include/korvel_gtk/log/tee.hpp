#pragma once
// The log's output: every line goes to korvel.log and to standard output. The
// file comes first, so a standard output that is closed, full or gone never
// costs the file its copy; failures on standard output are ignored. Holds no
// lock: the caller writes one line at a time.

#include <string_view>

#include <unistd.h>

namespace korvel_gtk::log {

class Tee {
 public:
  // Takes no ownership: the log's descriptors live as long as the process.
  explicit Tee(int file, int out = STDOUT_FILENO) : file_(file), out_(out) {}

  // Writes the whole line to both; false when the file did not take all of it.
  bool write(std::string_view line) const;

 private:
  int file_;
  int out_;
};

}  // namespace korvel_gtk::log
