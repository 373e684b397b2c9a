/*
 * Runs an asio io_context on one thread per hardware thread, with a work guard that keeps each
 * thread inside run() while no work is queued. build starts the threads and returns the Runtime;
 * if starting a thread fails, it stops and joins those already started and returns the error text.
 * Destruction resets the guard, stops the context and joins every thread.
 */
#include "korvel_gtk/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <system_error>
#include <thread>
#include <vector>

namespace korvel_gtk {

struct Runtime::Impl {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> workers;

  void stop() {
    work.reset();
    context.stop();
    for (auto& t : workers) t.join();
    workers.clear();
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { impl_->stop(); }

boost::asio::io_context& Runtime::context() { return impl_->context; }

korvel_core::Expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  auto impl = std::make_unique<Impl>();
  // hardware_concurrency may report 0 when it cannot tell, so at least one thread always runs.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < count; ++i) impl->workers.emplace_back([ctx = &impl->context] { ctx->run(); });
  } catch (const std::system_error& e) {
    impl->stop();
    return korvel_core::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

}  // namespace korvel_gtk
