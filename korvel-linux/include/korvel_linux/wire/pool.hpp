#pragma once
// WorkPool: the threads that run the mount's request work, apart from the
// runtime's workers and its blocking pool, so a request blocked on the
// engine never holds a thread the engine needs to finish it.
//
// Jobs run in the order posted, as many at once as there are threads. A job
// that throws is logged and dropped; the pool goes on.
//
// While jobs come in quick succession, a thread that has just finished one
// and finds nothing queued watches the queue for a short while before it
// sleeps, unless another thread already does. The requests of a sequential
// read come one after another, each only once the one before was answered;
// handing a job to a thread that is awake costs next to nothing, while
// waking a sleeping one costs tens of microseconds on a virtual machine, a
// good part of each request's round trip.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel_linux::wire {

// How long a thread that has just answered a request looks for the next one
// before it sleeps: longer than the gap between two requests of a sequential
// read, short enough that an idle mount costs nothing. The pool's threads
// and the mount's request loop both watch this way; between looks they yield
// the processor, so on a busy machine a watch never holds up the work it
// waits for.
inline constexpr auto watch_for = std::chrono::microseconds(200);
// Threads watch only while requests come at least this close together, so
// occasional requests never pay for a watch that finds nothing.
inline constexpr auto streak_gap = std::chrono::milliseconds(1);

class WorkPool {
 public:
  explicit WorkPool(std::size_t threads);
  // Runs the jobs already posted, then joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues the job; false when the pool has been stopped (the job is dropped
  // at once, on the caller's thread).
  template <typename F>
  bool post(F f) {
    struct Run final : Job {
      explicit Run(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    return push(std::make_unique<Run>(std::move(f)));
  }

  // Waits until every job posted so far has finished and no more are
  // accepted, then joins the threads. Not from one of the pool's threads.
  void stop();
  // The number of jobs queued or running.
  std::size_t busy() const;
  // The number of threads watching the queue now (0 or 1).
  std::size_t watching() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  bool push(std::unique_ptr<Job> job);
  void loop();

  // Watches `queued_` until a job is there or the watch runs out.
  void watch();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  // The queue's length, for the watching thread to read without the lock.
  std::atomic<std::size_t> queued_{0};
  // Threads watching the queue (at most one); a job posted while one does
  // wakes nobody else unless more jobs are waiting than watchers.
  std::size_t watching_ = 0;
  // When the last job was posted, and whether it came soon after the one
  // before: threads watch only during such a streak.
  std::chrono::steady_clock::time_point last_post_{};
  bool streak_ = false;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvel_linux::wire
