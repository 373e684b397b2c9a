// A process that records writes and steps the journal is killed at random
// points; whatever it had recorded must come back from the database: as a
// plan or as a pending write. Only saves it went on to settle may be gone.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "engine/state/state.hpp"
#include "korvel_core/log.hpp"
#include "support/journal.hpp"

using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;
using korvel_core::path::RelPath;

namespace {

RelPath file(int i) { return RelPath(fmt::format("d{}/f{}", i % 7, i)); }

void say(int fd, char what, int i) {
  std::string line = std::string(1, what) + " " + std::to_string(i) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
}

// The child: records new files and rewrites of earlier ones, steps on a
// hand-driven clock, and settles what it hands out. It reports each write
// after `record` returned ("r"), and each save just before settling it as
// done ("s"). A file with a running save is not written again, so a settled
// save covers every write reported before it.
[[noreturn]] void journal_forever(const std::filesystem::path& db, int fd, unsigned seed) {
  log::set_filter([](log::Level, std::string_view) { return false; });
  std::mt19937 rng(seed);
  auto clock = std::make_shared<clock::ManualClock>();
  auto state = state::State::open(db, clock);
  const auto ignore = config::Ignore::defaults();
  std::map<ledger::Seq, int> running;  // seq -> file
  std::set<int> busy;
  int next = 0;
  for (int round = 0; round < 20000; ++round) {
    int i = next;
    if (next > 10 && rng() % 3 == 0) i = static_cast<int>(rng() % next);
    if (busy.contains(i)) i = next;
    if (i == next) ++next;
    state.record(rng() % 2 ? model::Operation(model::op::Create{file(i)}) : model::op::Write{file(i)});
    say(fd, 'r', i);
    clock->advance(std::chrono::milliseconds(rng() % 200));
    if (rng() % 4 != 0) continue;
    auto step = state.step(4 - running.size(), rng() % 5 == 0, ignore, [](const RelPath&) { return false; });
    for (const auto& [seq, plan] : step.start) {
      auto& save = std::get<model::plan::Save>(plan.v);
      int f = std::stoi(std::string(save.path.name().substr(1)));
      running.emplace(seq, f);
      busy.insert(f);
    }
    while (!running.empty() && rng() % 2) {
      auto [seq, f] = *running.begin();
      running.erase(running.begin());
      busy.erase(f);
      if (rng() % 4 == 0) {
        state.settle(seq, play::outcome::Failed{IoError::with_text(EIO, "offline")});
      } else {
        say(fd, 's', f);
        state.settle(seq, play::outcome::Saved{model::Observation{1, 1}, std::nullopt, false});
      }
    }
  }
  ::_exit(0);
}

}  // namespace

class CrashTest : public korvel_test::JournalTest {};

TEST_F(CrashTest, NoRecordedWriteIsLostWhenTheProcessIsKilled) {
  std::mt19937 rng(20261214);
  int killed_with_work = 0;
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      journal_forever(db, fds[1], static_cast<unsigned>(trial));
    }
    ::close(fds[1]);
    // The kill is timed from the child's first report, not from the fork, so
    // that on a loaded machine it still lands in the middle of work. Later
    // trials reopen what earlier ones left, so crashes also land in recovery
    // and in the rewrite of recovered work.
    std::string said;
    char buf[4096];
    if (ssize_t n = ::read(fds[0], buf, sizeof buf); n > 0) said.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::map<int, char> last;
    std::istringstream in(said);
    char what;
    int i;
    while (in >> what >> i) last[i] = what;

    log::Capture quiet;
    auto state = State::open(db, clock);
    ASSERT_FALSE(state.ledger.unreadable);
    std::set<RelPath> back;
    for (const auto& [seq, entry] : state.journal.plans)
      if (auto* save = std::get_if<model::plan::Save>(&entry.plan.v)) back.insert(save->path);
    for (const auto& [t, op] : state.journal.pending)
      if (auto* w = std::get_if<model::op::Write>(&op.v)) back.insert(w->path);
    int required = 0;
    for (const auto& [f, event] : last) {
      if (event != 'r') continue;
      ++required;
      EXPECT_TRUE(back.contains(file(f)))
          << "lost " << file(f) << " after " << said.size() << " bytes of reports";
    }
    if (required > 0 && WIFSIGNALED(status)) ++killed_with_work;
    // Start the next trial from scratch now and then.
    if (rng() % 3 == 0) {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix, ec);
    }
  }
  EXPECT_GE(killed_with_work, 10);  // the kills did land in the middle of work
}
