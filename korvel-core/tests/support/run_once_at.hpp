#pragma once
// Runs a test's body once at a pause point of the code under test: a hook
// that code calls with a path at the moment the test wants to act in, such
// as the adapter's writes and file renames or a folder rename's move on the
// server. `Set` installs the point's hook (null removes it).

#include <functional>
#include <mutex>
#include <utility>

#include "korvel_core/path.hpp"

namespace korvel_test {

template <void (*Set)(void (*)(const korvel_core::path::RelPath&))>
class RunOnceAt {
 public:
  using Body = std::function<void(const korvel_core::path::RelPath&)>;

  explicit RunOnceAt(Body body) {
    {
      std::lock_guard lock(mutex());
      body_() = std::move(body);
    }
    Set(&run);
  }
  ~RunOnceAt() {
    Set(nullptr);
    std::lock_guard lock(mutex());
    body_() = nullptr;
  }
  RunOnceAt(const RunOnceAt&) = delete;
  RunOnceAt& operator=(const RunOnceAt&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Body& body_() {
    static Body b;
    return b;
  }
  static void run(const korvel_core::path::RelPath& path) {
    Body body;
    {
      std::lock_guard lock(mutex());
      body = std::exchange(body_(), nullptr);
    }
    if (body) body(path);
  }
};

}  // namespace korvel_test
