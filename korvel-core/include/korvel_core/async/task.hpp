#pragma once
// Tasks that can be stopped: a handle that cancels its task when dropped,
// and a set of tasks whose endings are collected one at a time.
//
// Cancelling a task makes it stop at its next suspension point (the
// operation it waits on, or the next one it starts, ends with
// `operation_aborted`). Each task runs on a strand of its own, so the
// cancellation is delivered in order with the task's own steps.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "korvel_core/async/notify.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/expected.hpp"

namespace korvel_core::async::task {

using notify::Notify;
using runtime::Handle;
using runtime::Task;

namespace detail {
struct Control;
// Starts `body` on a new strand of the runtime. `on_end` runs on that strand
// once the task has ended, with the exception that ended it (null when it
// returned).
std::shared_ptr<Control> launch(const Handle& rt, Task<void> body, std::function<void(std::exception_ptr)> on_end);
// Asks the task to stop; nothing once it has ended.
void cancel(const std::shared_ptr<Control>& task);
bool ended(const Control& task);
}  // namespace detail

// Owner of a spawned task: dropping it cancels the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      abort();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~TaskHandle() { abort(); }

  // Cancels the task now.
  void abort() {
    if (auto t = std::exchange(task_, nullptr)) detail::cancel(t);
  }
  // Lets the task run on without an owner.
  void detach() { task_.reset(); }
  // The task has ended (returned, failed or stopped after a cancellation).
  bool finished() const { return !task_ || detail::ended(*task_); }

 private:
  friend TaskHandle spawn(const Handle& rt, Task<void> task);
  explicit TaskHandle(std::shared_ptr<detail::Control> task) : task_(std::move(task)) {}
  std::shared_ptr<detail::Control> task_;
};

// Starts a task owned by the returned handle. An exception that ends it is
// logged, unless it is the cancellation the handle asked for.
TaskHandle spawn(const Handle& rt, Task<void> task);

// A set of running tasks of one result type, each under an identifier its
// owner chooses. Endings are queued in the order they happen and collected
// one at a time; a task that ended with an exception (a failure or a
// cancellation) gives the exception's text instead of a result. Every ending
// also notifies the set's `Notify`, which its owner may share with other
// sources. Dropping the set cancels every task still running in it, and
// their results are dropped.
template <typename T>
class TaskSet {
 public:
  using Id = std::uint64_t;
  struct Finished {
    Id id;
    Expected<T, std::string> result;
  };

  explicit TaskSet(Handle rt, std::shared_ptr<Notify> bell = std::make_shared<Notify>())
      : rt_(rt), inner_(std::make_shared<Inner>(std::move(bell))) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    std::map<Id, std::shared_ptr<detail::Control>> running;
    {
      std::lock_guard g(inner_->mutex);
      running.swap(inner_->running);
    }
    for (auto& [id, task] : running)
      if (task) detail::cancel(task);
  }

  // Starts the task under `id`, which no other task of the set may carry.
  void spawn(Id id, Task<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    auto body = [](Task<T> task, std::shared_ptr<std::optional<T>> slot) -> Task<void> {
      slot->emplace(co_await std::move(task));
    };
    {
      // Listed before it starts, so an ending that comes first finds it.
      std::lock_guard g(inner_->mutex);
      inner_->running.emplace(id, nullptr);
    }
    std::weak_ptr<Inner> weak = inner_;
    auto control = detail::launch(rt_, body(std::move(task), slot), [weak, id, slot](std::exception_ptr e) {
      auto inner = weak.lock();
      if (!inner) return;
      Finished f{id, e ? Expected<T, std::string>(unexpected(runtime::detail::describe(e)))
                       : Expected<T, std::string>(std::move(**slot))};
      {
        std::lock_guard g(inner->mutex);
        inner->running.erase(id);
        inner->finished.push_back(std::move(f));
      }
      inner->bell->notify();
    });
    std::lock_guard g(inner_->mutex);
    if (auto it = inner_->running.find(id); it != inner_->running.end()) it->second = std::move(control);
  }

  // Tasks running, plus those ended and not yet collected.
  std::size_t size() const {
    std::lock_guard g(inner_->mutex);
    return inner_->running.size() + inner_->finished.size();
  }
  bool empty() const { return size() == 0; }
  // Some ending waits to be collected.
  bool ready() const {
    std::lock_guard g(inner_->mutex);
    return !inner_->finished.empty();
  }
  // Collects the oldest ending, if any.
  std::optional<Finished> try_next() {
    std::lock_guard g(inner_->mutex);
    if (inner_->finished.empty()) return std::nullopt;
    std::optional<Finished> f(std::move(inner_->finished.front()));
    inner_->finished.pop_front();
    return f;
  }
  // Waits for the next ending; none when the set is empty. Only for a set
  // with a Notify of its own.
  Task<std::optional<Finished>> next() {
    for (;;) {
      if (auto f = try_next()) co_return f;
      if (empty()) co_return std::nullopt;
      co_await inner_->bell->wait();
    }
  }

 private:
  struct Inner {
    explicit Inner(std::shared_ptr<Notify> bell) : bell(std::move(bell)) {}
    std::mutex mutex;
    std::map<Id, std::shared_ptr<detail::Control>> running;
    std::deque<Finished> finished;
    std::shared_ptr<Notify> bell;
  };
  Handle rt_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace korvel_core::async::task
