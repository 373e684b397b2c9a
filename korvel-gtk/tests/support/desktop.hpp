#pragma once
// A private desktop session for the tests of the tray, the dashboard and the
// sign-in: its own X server (Xvfb on a display it picks itself), its own
// session bus, and fresh XDG folders, all set in this process's environment
// before GTK starts. Everything started is stopped when the fixture ends,
// and dies with the test process if that crashes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace korvel_test {

// A child process that is killed (SIGTERM, then SIGKILL) when this ends, and
// with the test process should that die first.
class Child {
 public:
  Child() = default;
  // Starts `args` with the current environment; its standard output and
  // error go to `log` (appended). `keep_fd` stays open in the child.
  static Child start(const std::vector<std::string>& args, const std::filesystem::path& log, int keep_fd = -1);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

class Desktop {
 public:
  struct Options {
    bool bus = true;  // false: DBUS_SESSION_BUS_ADDRESS=disabled:, as with no session bus
  };
  Desktop() : Desktop(Options{}) {}
  explicit Desktop(Options options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& config_home() const { return config_; }
  const std::filesystem::path& data_home() const { return data_; }
  // Where the fixture's own programs write their output (for a failing test).
  std::filesystem::path log() const { return dir_ / "desktop.log"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The environment variables this fixture set, for a program the test
  // starts with an environment of its own.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Runs `args` to its end with this session's environment; its exit status
  // (128 + signal when killed) and what it wrote to standard output.
  struct Run {
    int status = -1;
    std::string out;
  };
  Run run(const std::vector<std::string>& args) const;

  // A picture of the whole screen (or of window `xid`) as PNG at `png`.
  bool screenshot(const std::filesystem::path& png, const std::string& xid = "root") const;

 private:
  TempDir dir_;
  std::filesystem::path home_, config_, data_, cache_;
  std::string display_;
  std::string bus_address_;
  Child xvfb_;
  Child bus_;
};

}  // namespace korvel_test
