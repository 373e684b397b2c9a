#pragma once
// The asynchronous runtime: one io_context run by a few worker
// threads for the engine's tasks, and a separate pool for blocking file and
// CPU work (signatures, whole-file reads). Threads that are not the
// runtime's (the mount's request workers, the main thread) wait for a task
// with `block_on`.
//
// The two pools and the callers of `block_on` never share threads: a mount
// worker blocked on a hydration that waits for a signature job must never
// hold the very thread that job needs. `block_on` therefore refuses to run on
// any runtime thread, worker or blocking, and answers with an error instead
// of a deadlock.
//
// The `Runtime` owns the threads; a `Handle` is a plain reference to it,
// copied freely into engines and tasks. The runtime must outlive everything
// that holds a handle: destroying it stops the workers, joins every thread
// and destroys the tasks pending in its own operations (timers, posted
// work). A task parked on one of the runtime primitives (Notify and what is
// built on it) belongs to that primitive until it is woken: end such tasks,
// by dropping their engine, before the runtime.
//
// Only the awaitable type of Asio is used here; spawning and the pools live
// in runtime.cpp.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace korvel_core::async::runtime {

template <typename T>
using Task = boost::asio::awaitable<T>;

struct Options {
  std::size_t workers = 0;   // threads running tasks; 0: one per two cores, 2 to 4
  std::size_t blocking = 0;  // threads of the blocking pool; 0: one per core, at least 4
};

class Runtime;

class Handle {
 public:
  boost::asio::io_context& io() const { return *io_; }

  friend bool operator==(const Handle&, const Handle&) = default;

 private:
  friend class Runtime;
  friend struct Access;
  Handle(boost::asio::io_context* io, boost::asio::thread_pool* pool, const void* owner)
      : io_(io), pool_(pool), owner_(owner) {}
  boost::asio::io_context* io_;
  boost::asio::thread_pool* pool_;
  const void* owner_;  // identifies the runtime's threads
};

class Runtime {
 public:
  explicit Runtime(Options options = {});
  // Stops the workers after the handler each one runs, joins both pools and
  // destroys the tasks still pending. Must not run on one of its own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const;
  std::size_t workers() const;
  std::size_t blocking_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True on a worker or blocking-pool thread of any runtime.
bool on_runtime_thread();

// Starts a task on the runtime and lets it run detached. An exception that
// ends it is logged.
void spawn(const Handle& rt, Task<void> task);

namespace detail {

struct Job {
  virtual ~Job() = default;
  virtual void run() = 0;
};

// Runs the job on the blocking pool and resumes the caller on its own
// executor; rethrows what the job threw.
Task<void> on_blocking_pool(const Handle& rt, std::unique_ptr<Job> job);

// Runs the task to completion on the runtime, blocking this thread.
Expected<void, IoError> block_on(const Handle& rt, Task<void> task);

// The text of an exception: its what(), else "unknown exception".
std::string describe(std::exception_ptr failure);

template <typename T>
struct IsIoResult : std::false_type {};
template <typename U>
struct IsIoResult<Expected<U, IoError>> : std::true_type {};

}  // namespace detail

// Runs `f()` on the blocking pool; the awaiting task resumes on its own
// executor with the result (or the exception `f` threw).
template <typename F>
auto spawn_blocking(const Handle& rt, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    struct Run final : detail::Job {
      explicit Run(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    co_await detail::on_blocking_pool(rt, std::make_unique<Run>(std::move(f)));
  } else {
    std::optional<R> out;
    struct Run final : detail::Job {
      Run(F f, std::optional<R>& out) : f(std::move(f)), out(out) {}
      void run() override { out.emplace(f()); }
      F f;
      std::optional<R>& out;
    };
    co_await detail::on_blocking_pool(rt, std::make_unique<Run>(std::move(f), out));
    co_return std::move(*out);
  }
}

// What `block_on` gives for a task of result T: T itself when T is already
// an io result (the refusal then arrives as its error), else T wrapped in one.
template <typename T>
using BlockOn = std::conditional_t<detail::IsIoResult<T>::value, T, Expected<T, IoError>>;

// Runs the task on the runtime and blocks this thread until it ends. For
// threads that are not the runtime's: on a runtime thread it runs nothing and
// answers EDEADLK ("block_on called on a runtime thread"). A task that ends
// with an exception answers EIO with the exception's text; one the runtime
// drops unfinished (it shut down) answers EIO "runtime stopped".
template <typename T>
BlockOn<T> block_on(const Handle& rt, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    return detail::block_on(rt, std::move(task));
  } else {
    std::optional<T> out;
    auto body = [](Task<T> task, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(task)); };
    auto ran = detail::block_on(rt, body(std::move(task), out));
    if (!ran) return unexpected(std::move(ran).error());
    return std::move(*out);
  }
}

}  // namespace korvel_core::async::runtime
