// The scheduler task's asynchronous shell around its loop, and the handle
// through which the rest of the system talks to it.

#include "korvel_core/engine/scheduler.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "engine/async_names.hpp"
#include "engine/play/play.hpp"
#include "engine/scheduler/loop.hpp"
#include "engine/scheduler/work.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/async/task.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"

namespace korvel_core::engine::scheduler {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::scheduler";

using Clock = std::chrono::steady_clock;
using ledger::Seq;

class EngineJournal final : public loop::Journal {
 public:
  explicit EngineJournal(Engine& engine) : engine_(engine) {}
  state::StepResult step(std::size_t limit, bool forced) override { return engine_.step(limit, forced); }
  void rush() override { engine_.rush(); }
  bool settle(Seq seq, play::Outcome outcome) override { return engine_.settle(seq, std::move(outcome)); }
  std::size_t pending() override { return engine_.pending(); }
  std::string stall_report() override { return engine_.stall_report(); }
  bool busy_within(const std::vector<RelPath>& folders) override { return engine_.busy_within(folders); }

 private:
  Engine& engine_;
};

// What a play task gives back. It carries the play's engine reference to
// the scheduler, so an engine whose other holders let go during the play
// still settles it before it goes.
struct Played {
  Seq seq;
  play::Outcome outcome;
  std::shared_ptr<Engine> engine;
};

// Each body is made before it is awaited: built with ThreadSanitizer, g++ 12
// awaited a null coroutine when the call, with its argument temporaries,
// stood inside the co_await operand.
runtime::Task<Played> play_task(std::shared_ptr<Engine> engine, model::Plan plan, Seq seq) {
  auto replay = engine->work().replay(engine, std::move(plan), seq);
  auto outcome = co_await std::move(replay);
  co_return Played{seq, std::move(outcome), std::move(engine)};
}

runtime::Task<std::monostate> download_task(std::shared_ptr<Engine> engine, Stream request) {
  auto stream = engine->work().stream(engine, std::move(request));
  co_await std::move(stream);
  co_return std::monostate{};
}

runtime::Task<void> sweep_task(std::shared_ptr<Engine> engine) {
  auto sweep = engine->work().sweep(engine);
  co_await std::move(sweep);
}

runtime::Task<void> wait_reply(async::oneshot::Receiver<std::monostate> reply,
                               std::optional<Clock::time_point> deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!deadline) {
    co_await reply.wait();
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
  co_await (reply.wait() || timer.async_wait(boost::asio::use_awaitable));
}

enum class Source { Message, Play, Download, Wake };

}  // namespace

std::pair<Handle, Driver> prepare() {
  auto bell = std::make_shared<async::notify::Notify>();
  auto [sender, receiver] = async::channel::unbounded<Msg>(bell);
  auto [status, status_receiver] = async::watched::channel(UploadStatus::Idle);
  auto counters = std::make_shared<Counters>();
  return {Handle(std::move(sender), std::move(status_receiver), counters),
          Driver{std::move(bell), std::move(receiver), std::move(status), std::move(counters)}};
}

void Handle::kick() const { sender_.send(msg::Kick{}); }

void Handle::sweep() const { sender_.send(msg::Sweep{}); }

void Handle::stream(RelPath path, std::filesystem::path part, download::ProgressSender progress, Observation seen,
                    std::optional<std::filesystem::path> base, std::uint64_t generation, download::CopyStamp copy,
                    std::shared_ptr<download::Reader> reader) const {
  sender_.send(Stream{std::move(path), std::move(part), std::move(progress), seen, std::move(base), generation, copy,
                      std::move(reader)});
}

runtime::Task<void> Handle::flush(Clock::duration timeout) const { return flush_within({}, timeout); }

runtime::Task<void> Handle::flush_within(std::vector<RelPath> folders, Clock::duration timeout) const {
  auto [reply, answer] = async::oneshot::channel<std::monostate>();
  // With the scheduler gone the request, and its reply, are dropped here,
  // and the wait below ends at once.
  sender_.send(msg::Flush{std::move(reply), std::move(folders)});
  auto now = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout <= Clock::time_point::max() - now) deadline = now + timeout;
  return wait_reply(std::move(answer), deadline);
}

runtime::Task<void> run(std::weak_ptr<Engine> weak, Driver driver) {
  std::shared_ptr<const clock::Clock> clock;
  std::optional<runtime::Handle> rt;
  if (auto engine = weak.lock()) {
    clock = engine->clock();
    rt = engine->runtime();
  } else {
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto streams = std::make_unique<async::task::TaskSet<std::monostate>>(*rt, driver.bell);
  auto plays = std::make_unique<async::task::TaskSet<Played>>(*rt, driver.bell);
  loop::Loop loop(clock->now());
  std::minstd_rand random(std::random_device{}());
  std::optional<clock::Instant> wake;

  for (;;) {
    if (auto engine = weak.lock()) {
      driver.counters->passes.fetch_add(1, std::memory_order_relaxed);
      EngineJournal journal(*engine);
      auto pass = loop.pass(journal, clock->now());
      for (auto& d : pass.downloads) streams->spawn(d.id, download_task(engine, std::move(d.request)));
      for (auto& p : pass.plays) plays->spawn(p.id, play_task(engine, std::move(p.plan), p.seq));
      // The status first: a flush waiter reads it as soon as it is answered.
      if (pass.publish) driver.status.send(*pass.publish);
      for (auto& reply : pass.answered) std::move(reply).send({});
      if (pass.stall) KLOG_ERROR("sync stalled: {}", *pass.stall);
      wake = pass.wake;
    } else {
      break;
    }

    // Wait, holding no engine reference, for the first of: a message, a
    // play's end, a download's end, the wake-up instant. Several ready at
    // once: one is picked at random.
    std::array<Source, 4> ready;
    std::size_t count;
    for (;;) {
      count = 0;
      if (driver.receiver.ready()) ready[count++] = Source::Message;
      if (plays->ready()) ready[count++] = Source::Play;
      if (streams->ready()) ready[count++] = Source::Download;
      if (wake && clock->now() >= *wake) ready[count++] = Source::Wake;
      if (count > 0) break;
      if (wake) {
        // The instant is on the engine's clock: sleep for what that clock
        // says is left. A hand-driven clock's owner kicks after moving it.
        auto left = std::max(*wake - clock->now(), clock::Duration::zero());
        timer.expires_after(left);
        timer.async_wait([bell = driver.bell](boost::system::error_code ec) {
          if (!ec) bell->notify();
        });
      } else {
        timer.cancel();
      }
      co_await driver.bell->wait();
      driver.counters->wakeups.fetch_add(1, std::memory_order_relaxed);
    }
    Source source = ready[count == 1 ? 0 : random() % count];

    if (source == Source::Message) {
      auto msg = driver.receiver.try_recv();
      if (!msg) break;  // closed: every sender is gone
      if (auto* flush = std::get_if<msg::Flush>(&msg->v)) {
        auto engine = weak.lock();
        std::optional<EngineJournal> journal;
        if (engine) journal.emplace(*engine);
        loop.flush(std::move(flush->reply), journal ? &*journal : nullptr, std::move(flush->within));
      } else if (std::holds_alternative<msg::Sweep>(msg->v)) {
        if (auto engine = weak.lock()) runtime::spawn(*rt, sweep_task(engine));
      } else if (auto* stream = std::get_if<msg::Stream>(&msg->v)) {
        loop.stream(std::move(*stream));
      }
    } else if (source == Source::Play) {
      auto ended = plays->try_next();
      if (ended->result) {
        auto& played = *ended->result;
        auto engine = played.engine ? std::move(played.engine) : weak.lock();
        std::optional<EngineJournal> journal;
        if (engine) journal.emplace(*engine);
        loop.play_finished(ended->id, played.seq, std::move(played.outcome), journal ? &*journal : nullptr,
                           clock->now());
      } else {
        auto engine = weak.lock();
        std::optional<EngineJournal> journal;
        if (engine) journal.emplace(*engine);
        loop.play_failed(ended->id, journal ? &*journal : nullptr, clock->now());
      }
    } else if (source == Source::Download) {
      auto ended = streams->try_next();
      loop.download_finished(ended->id);
      if (!ended->result) KLOG_ERROR("download task failed: {}", ended->result.error());
    }
  }

  // The end, releasing in this order: the download tasks, the queued
  // requests (closing their progress), the flush waiters, the play ids, the
  // play tasks, the status (its receivers see it closed), the messages.
  timer.cancel();
  streams.reset();
  loop.end();
  plays.reset();
  { auto status = std::move(driver.status); }
  { auto receiver = std::move(driver.receiver); }
}

}  // namespace korvel_core::engine::scheduler
