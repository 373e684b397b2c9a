/*
 * Implements the scripted task bodies: replay and stream record each call in the shared Script,
 * then either return at once or park a oneshot sender, keyed by seq or path, until the test thread
 * calls finish, crash, finish_stream, crash_stream or abandon. One mutex guards every field. Each
 * recording is followed by notify_all on cv_, so wait_plays and wait_streams recheck their counts.
 * sweep only counts calls.
 */
#include "support/scripted_work.hpp"

#include <stdexcept>

#include "korvel_core/engine/engine.hpp"

namespace korvel_test {

void Script::answer_plays(std::function<std::optional<Outcome>(const Plan&, Seq)> f) {
  std::lock_guard g(mutex_);
  answer_ = std::move(f);
}

bool Script::wait_plays(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked after each notify and on spurious wakeups; false means fewer than n
  // replays after the limit.
  return cv_.wait_for(lock, limit, [&] { return plays_.size() >= n; });
}

bool Script::wait_streams(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return streams_.size() >= n; });
}

std::size_t Script::parked_plays() {
  std::lock_guard g(mutex_);
  return parked_plays_.size();
}

std::size_t Script::most_parked_plays() {
  std::lock_guard g(mutex_);
  return most_parked_;
}

std::vector<std::pair<Seq, Plan>> Script::plays() {
  std::lock_guard g(mutex_);
  return plays_;
}

std::vector<RelPath> Script::streams() {
  std::lock_guard g(mutex_);
  return streams_;
}

std::size_t Script::sweeps() {
  std::lock_guard g(mutex_);
  return sweeps_;
}

void Script::finish(Seq seq, Outcome outcome) {
  std::unique_lock lock(mutex_);
  // at throws std::out_of_range when seq has no parked replay, for example one answered by answer_
  // or already finished; the sender is moved out before erase destroys its entry.
  auto reply = std::move(parked_plays_.at(seq));
  parked_plays_.erase(seq);
  lock.unlock();
  std::move(reply).send(std::move(outcome));
}

void Script::crash(Seq seq) {
  std::unique_lock lock(mutex_);
  auto reply = std::move(parked_plays_.at(seq));
  parked_plays_.erase(seq);
  lock.unlock();
  // The empty PlayEnd makes replay throw "scripted replay crashed".
  std::move(reply).send(std::nullopt);
}

void Script::finish_stream(const RelPath& path) {
  std::unique_lock lock(mutex_);
  auto reply = std::move(parked_streams_.at(path));
  parked_streams_.erase(path);
  lock.unlock();
  std::move(reply).send(true);
}

void Script::crash_stream(const RelPath& path) {
  std::unique_lock lock(mutex_);
  auto reply = std::move(parked_streams_.at(path));
  parked_streams_.erase(path);
  lock.unlock();
  std::move(reply).send(false);
}

void Script::abandon() {
  // The locals take the parked senders by swap and are destroyed when the function returns, after
  // the unlock; later finish or crash calls find empty maps and throw from at.
  std::map<Seq, async::oneshot::Sender<PlayEnd>> plays;
  std::map<RelPath, async::oneshot::Sender<StreamEnd>> streams;
  std::unique_lock lock(mutex_);
  abandoned_ = true;
  plays.swap(parked_plays_);
  streams.swap(parked_streams_);
  lock.unlock();
}

async::runtime::Task<Outcome> ScriptedWork::replay(std::shared_ptr<engine::Engine>, Plan plan, Seq seq) {
  std::optional<async::oneshot::Receiver<Script::PlayEnd>> parked;
  std::optional<Outcome> now;
  {
    std::lock_guard g(script_->mutex_);
    script_->plays_.emplace_back(seq, plan);
    // answer_ runs with mutex_ held, so it must not call Script's own methods, which lock the same
    // non-recursive mutex.
    if (script_->answer_) now = script_->answer_(plan, seq);
    // With no answer and abandon already run, nothing is parked and the call throws "abandoned"
    // below.
    if (!now && !script_->abandoned_) {
      auto [reply, answer] = async::oneshot::channel<Script::PlayEnd>();
      script_->parked_plays_.insert_or_assign(seq, std::move(reply));
      // Example: park, park, park, finish, park gives sizes 1, 2, 3, 2, 3, and most_parked_ stays
      // 3.
      script_->most_parked_ = std::max(script_->most_parked_, script_->parked_plays_.size());
      parked.emplace(std::move(answer));
    }
  }
  script_->cv_.notify_all();
  if (now) co_return std::move(*now);
  if (!parked) throw std::runtime_error("scripted replay abandoned");
  auto end = co_await parked->wait();
  // Throws both when the wait yields no value and when crash sent nullopt.
  if (!end || !*end) throw std::runtime_error("scripted replay crashed");
  co_return std::move(**end);
}

async::runtime::Task<void> ScriptedWork::stream(std::shared_ptr<engine::Engine>, engine::scheduler::Stream request) {
  std::optional<async::oneshot::Receiver<Script::StreamEnd>> parked;
  {
    std::lock_guard g(script_->mutex_);
    script_->streams_.push_back(request.path);
    if (script_->abandoned_) throw std::runtime_error("scripted download abandoned");
    auto [reply, answer] = async::oneshot::channel<Script::StreamEnd>();
    script_->parked_streams_.insert_or_assign(request.path, std::move(reply));
    parked.emplace(std::move(answer));
  }
  script_->cv_.notify_all();
  auto end = co_await parked->wait();
  if (!end || !*end) throw std::runtime_error("scripted download crashed");
  auto bytes = request.seen.size;
  request.progress.send(engine::download::Progress{bytes, engine::download::status::Done{request.seen}});
}

async::runtime::Task<void> ScriptedWork::sweep(std::shared_ptr<engine::Engine>) {
  {
    std::lock_guard g(script_->mutex_);
    ++script_->sweeps_;
  }
  script_->cv_.notify_all();
  co_return;
}

}  // namespace korvel_test
