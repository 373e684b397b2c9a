#pragma once
// Task bodies for the scheduler's tests: each replay and each download
// parks until the test decides how it ends (an outcome, success, or an
// exception, as a task that ends abnormally), unless an automatic answer is
// set. The test thread waits for them to start with a wide limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/scheduler/work.hpp"
#include "korvel_core/async/oneshot.hpp"

namespace korvel_test {

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
using korvel_core::engine::ledger::Seq;
using korvel_core::engine::play::Outcome;
using korvel_core::model::Plan;
using korvel_core::path::RelPath;

class Script {
 public:
  // Replays answered at once by this function, when set and when it
  // returns an outcome.
  void answer_plays(std::function<std::optional<Outcome>(const Plan&, Seq)> f);

  // Waits until `n` replays (downloads) have started in all; false after the limit.
  bool wait_plays(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30));
  bool wait_streams(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30));
  // Replays waiting for an answer, the most replays that waited at once.
  std::size_t parked_plays();
  std::size_t most_parked_plays();
  // The seqs and plans of every replay started, in order.
  std::vector<std::pair<Seq, Plan>> plays();
  std::vector<RelPath> streams();
  std::size_t sweeps();

  // Ends the parked replay of `seq` with the outcome, or abnormally.
  void finish(Seq seq, Outcome outcome);
  void crash(Seq seq);
  // Ends the parked download of `path`: Done with its observation, or abnormally.
  void finish_stream(const RelPath& path);
  void crash_stream(const RelPath& path);
  // Ends every parked replay and download abnormally, and every later one
  // at once.
  void abandon();

 private:
  friend class ScriptedWork;
  using PlayEnd = std::optional<Outcome>;  // none: throw
  using StreamEnd = bool;                  // false: throw

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<std::optional<Outcome>(const Plan&, Seq)> answer_;
  std::vector<std::pair<Seq, Plan>> plays_;
  std::vector<RelPath> streams_;
  std::size_t sweeps_ = 0;
  std::size_t most_parked_ = 0;
  bool abandoned_ = false;
  std::map<Seq, async::oneshot::Sender<PlayEnd>> parked_plays_;
  std::map<RelPath, async::oneshot::Sender<StreamEnd>> parked_streams_;
};

class ScriptedWork final : public engine::work::Work {
 public:
  explicit ScriptedWork(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  async::runtime::Task<Outcome> replay(std::shared_ptr<engine::Engine> engine, Plan plan, Seq seq) override;
  async::runtime::Task<void> stream(std::shared_ptr<engine::Engine> engine,
                                     engine::scheduler::Stream request) override;
  async::runtime::Task<void> sweep(std::shared_ptr<engine::Engine> engine) override;

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace korvel_test
