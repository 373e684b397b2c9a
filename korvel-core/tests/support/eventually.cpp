/*
 * Gives tests two guards against other threads: eventually polls a condition every millisecond
 * until a steady-clock deadline, and Watchdog starts a thread that ends the process unless the
 * destructor signals it first.
 */
#include "support/eventually.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace korvel_test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // At the deadline the condition is asked once more, so a change landing during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Watchdog::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool over = false;
};

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, limit, what = std::move(what)] {
    std::unique_lock lock(state->mutex);
    if (!state->cv.wait_for(lock, limit, [&] { return state->over; })) {
      std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      // _Exit skips destructors and exit handlers, so a hung test cannot block leaving; the status
      // is 3.
      std::_Exit(3);
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard g(state_->mutex);
    state_->over = true;
  }
  state_->cv.notify_all();
  thread_.join();
}

}  // namespace korvel_test
