#pragma once
// WorkPool: the threads that run the mount's request work, apart from the
// runtime's workers and its blocking pool, so a request blocked on the
// engine never holds a thread the engine needs to finish it.
//
// Jobs run in the order posted, as many at once as there are threads. A job
// that throws is logged and dropped; the pool goes on.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel_linux::wire {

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

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  bool push(std::unique_ptr<Job> job);
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvel_linux::wire
