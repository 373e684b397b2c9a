#pragma once
// How start-up (and later the main task) can fail, and how the program ends
// early: `Error` is a failure that ends the program with status 1 and the line
// "Error: " and its diagnostic form on standard error; `Stop` is any early end
// with its status and what it prints.

#include <string>
#include <variant>

namespace korvel_gtk::app {

class Error {
 public:
  // A failure described by a text of the program's own.
  static Error text(std::string message) { return Error(std::move(message)); }
  // An operating-system failure, by its errno value.
  static Error os(int code) { return Error(code); }

  // The text, or the system's description with "(os error N)".
  std::string display() const;
  // A text quoted with escapes; an operating-system error as
  // `Os { code: 2, kind: ENOENT, message: "No such file or directory" }`.
  std::string diagnostic() const;

 private:
  explicit Error(std::string message) : value_(std::move(message)) {}
  explicit Error(int code) : value_(code) {}

  std::variant<std::string, int> value_;
};

struct Stop {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error

  // Status 1 with the "Error: " line.
  static Stop failure(const Error& error) { return {1, {}, "Error: " + error.diagnostic() + "\n"}; }
};

}  // namespace korvel_gtk::app
