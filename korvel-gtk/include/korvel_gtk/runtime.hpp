#pragma once
// The asynchronous runtime: an event loop served by a pool of worker threads,
// one per processor. The main task runs beside it on the main thread; the
// runtime's threads are stopped and joined when it is destroyed.

#include <memory>
#include <string>

#include "korvel_core/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace korvel_gtk {

class Runtime {
 public:
  // Error: the reason the threads could not be started.
  static korvel_core::Expected<std::unique_ptr<Runtime>, std::string> build();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel_gtk
