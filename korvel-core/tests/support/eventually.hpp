#pragma once
// Waiting in tests for something another thread brings about, with a wide
// limit (a loaded machine under ThreadSanitizer is slow), and a watchdog that
// ends a test that would otherwise hang forever.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace korvel_test {

// Polls `done` until it holds or `limit` passes; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Ends the process with the message when it still lives after `limit`: a
// hang fails the test instead of blocking the run.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace korvel_test
