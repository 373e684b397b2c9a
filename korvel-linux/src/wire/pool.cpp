// The mount's own pool of request threads.

#include "korvel_linux/wire/pool.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "korvel_core/log.hpp"

namespace korvel_linux::wire {
namespace {
constexpr std::string_view log_target = "korvel_linux::wire";
}  // namespace

WorkPool::WorkPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkPool::~WorkPool() { stop(); }

bool WorkPool::push(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    const auto now = std::chrono::steady_clock::now();
    streak_ = now - last_post_ < streak_gap;
    last_post_ = now;
    // The watching thread takes it; checked under the lock, which it takes
    // before it stops watching, so no job is left without a thread.
    if (queue_.size() <= watching_) return true;
  }
  wake_.notify_one();
  return true;
}

void WorkPool::watch() {
  const auto until = std::chrono::steady_clock::now() + watch_for;
  for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
    std::this_thread::yield();
    if (i % 8 == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

void WorkPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // never join oneself; the thread ends after this job
    } else {
      t.join();
    }
  }
}

std::size_t WorkPool::watching() const {
  std::lock_guard lock(mutex_);
  return watching_;
}

std::size_t WorkPool::busy() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_;
}

void WorkPool::loop() {
  bool ran = false;
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      if (ran && streak_ && queue_.empty() && !stopping_ && watching_ == 0) {
        ++watching_;
        lock.unlock();
        watch();
        lock.lock();
        --watching_;
      }
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything posted has run
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      ++running_;
    }
    ran = true;
    try {
      job->run();
    } catch (const std::exception& e) {
      KLOG_ERROR("request work failed: {}", e.what());
    } catch (...) {
      KLOG_ERROR("request work failed: unknown exception");
    }
    job.reset();  // the job's own state (and its reply) goes on this thread
    std::lock_guard lock(mutex_);
    --running_;
  }
}

}  // namespace korvel_linux::wire
