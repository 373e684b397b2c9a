#pragma once
// A point in a test server's transfer where the server waits for the test:
// the hook goes into a fault's `resume`, the test waits until requests have
// reached it and then opens it. One pause may hold several requests. The
// hook shares the pause's state, so a server thread still leaving the pause
// never touches a pause the test has already dropped.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace korvel_test {

class Pause {
 public:
  // Lets every request waiting here, and every later one, go on.
  void open();
  // Waits until `n` requests have reached the pause (at most 30 s); false
  // when they did not.
  bool wait_reached(std::size_t n = 1);
  // What the server calls at the pause; it never waits longer than a minute.
  std::function<void()> hook();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t reached = 0;
    bool opened = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace korvel_test
