// Tasks on strands of their own, with a cancellation signal each.

#include "korvel_core/async/task.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "korvel_core/log.hpp"

namespace korvel_core::async::task {
namespace {
constexpr std::string_view log_target = "korvel_core::async::task";

// Rethrows to look inside: only a boost system error carrying operation_aborted counts, so `spawn`
// stays quiet about cancelled tasks and logs every other failure.
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

namespace detail {

// Shared by the completion handler, `cancel`'s posted step and the task's handle. `done` is kept
// for the strand, while `ended` is an atomic that any thread may read.
struct Control {
  explicit Control(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)) {}
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::cancellation_signal signal;
  bool done = false;  // read and written on the strand only
  std::atomic<bool> ended{false};
};

std::shared_ptr<Control> launch(const Handle& rt, Task<void> body, std::function<void(std::exception_ptr)> on_end) {
  auto control = std::make_shared<Control>(rt.io());
  // The completion handler holds `control`, so the strand and signal outlive a caller that drops
  // the returned handle before the task ends.
  boost::asio::co_spawn(control->strand, std::move(body),
                        boost::asio::bind_cancellation_slot(
                            control->signal.slot(), [control, on_end = std::move(on_end)](std::exception_ptr e) {
                              control->done = true;
                              // The release store pairs with the acquire load in `ended`, so a
                              // thread that sees true also sees what came before it.
                              control->ended.store(true, std::memory_order_release);
                              on_end(e);
                            }));
  return control;
}

void cancel(const std::shared_ptr<Control>& task) {
  // Emitted on the task's strand, in order with its own steps, and never
  // after it has ended.
  boost::asio::post(task->strand, [task] {
    // Once `done` is set, no signal is emitted, so a late `cancel` has no effect.
    if (!task->done) task->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool ended(const Control& task) { return task.ended.load(std::memory_order_acquire); }

}  // namespace detail

TaskHandle spawn(const Handle& rt, Task<void> task) {
  return TaskHandle(detail::launch(rt, std::move(task), [](std::exception_ptr e) {
    if (e && !is_cancellation(e)) KLOG_ERROR("task failed: {}", runtime::detail::describe(e));
  }));
}

}  // namespace korvel_core::async::task
