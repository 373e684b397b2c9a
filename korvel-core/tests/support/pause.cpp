/*
 * Hooks count arrivals and block until opened, while the test waits on that count and then opens,
 * with both sides meeting through one shared state.
 */
#include "support/pause.hpp"

#include <chrono>

namespace korvel_test {

using namespace std::chrono_literals;

void Pause::open() {
  {
    std::lock_guard g(s_->mutex);
    s_->opened = true;
  }
  s_->changed.notify_all();
}

bool Pause::wait_reached(std::size_t n) {
  std::unique_lock g(s_->mutex);
  return s_->changed.wait_for(g, 30s, [&] { return s_->reached >= n; });
}

std::function<void()> Pause::hook() {
  return [s = s_] {
    std::unique_lock g(s->mutex);
    ++s->reached;
    s->changed.notify_all();
    s->changed.wait_for(g, 60s, [&] { return s->opened; });
  };
}

}  // namespace korvel_test
