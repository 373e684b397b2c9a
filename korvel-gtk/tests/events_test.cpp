// The main task's event queue: every event posted from any thread comes out
// once, in order; status changes coalesce; the session tick starts at once,
// repeats, catches up, and goes with its session.

#include "korvel_gtk/events.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using korvel_gtk::events::Event;
using korvel_gtk::events::Events;

TEST(Events, EveryPostedEventComesOutOnceInOrder) {
  Events events(1h);
  const std::vector<Event> posted = {Event::Login, Event::Status, Event::Interrupt, Event::Logout, Event::Quit,
                                     Event::Closed};
  for (Event e : posted) events.post(e);
  for (Event e : posted) EXPECT_EQ(events.next(), e);
  EXPECT_EQ(events.next_for(20ms), std::nullopt);
}

TEST(Events, EventsFromManyThreadsAreAllDelivered) {
  // A wait that happens to be busy with one source must not lose what the
  // others posted meanwhile.
  Events events(1h);
  constexpr int per_thread = 2000;
  std::vector<std::thread> posters;
  for (Event e : {Event::Login, Event::Logout, Event::Interrupt})
    posters.emplace_back([&, e] {
      for (int i = 0; i < per_thread; ++i) events.post(e);
    });
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 3 * per_thread; ++i) {
    auto e = events.next_for(30s);
    ASSERT_TRUE(e);
    ++seen[*e == Event::Login ? 0 : *e == Event::Logout ? 1 : 2];
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(seen[0], per_thread);
  EXPECT_EQ(seen[1], per_thread);
  EXPECT_EQ(seen[2], per_thread);
  EXPECT_EQ(events.next_for(0ms), std::nullopt);
}

TEST(Events, QueuedStatusChangesCoalesceButNotAcrossATake) {
  Events events(1h);
  events.post(Event::Status);
  events.post(Event::Login);
  events.post(Event::Status);
  EXPECT_EQ(events.next(), Event::Status);
  EXPECT_EQ(events.next(), Event::Login);
  EXPECT_EQ(events.next_for(0ms), std::nullopt);
  events.post(Event::Status);
  EXPECT_EQ(events.next(), Event::Status);
}

TEST(Events, APostWakesAWaitingReader) {
  Events events(1h);
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    events.post(Event::Interrupt);
  });
  EXPECT_EQ(events.next(), Event::Interrupt);
  poster.join();
}

TEST(Events, TicksStartAtOnceRepeatAndCatchUp) {
  Events events(100ms);
  EXPECT_EQ(events.next_for(0ms), std::nullopt);  // no session, no ticks
  const auto start = Events::Clock::now();
  events.start_ticks();
  EXPECT_EQ(events.next_for(0ms), Event::Tick);
  EXPECT_EQ(events.next(), Event::Tick);
  EXPECT_GE(Events::Clock::now() - start, 100ms);
  // Ticks missed while nobody waited come one after another.
  std::this_thread::sleep_for(350ms);
  int burst = 0;
  while (events.next_for(0ms) == Event::Tick) ++burst;
  EXPECT_GE(burst, 3);
}

TEST(Events, ATickQueuesBehindWhatCameFirst) {
  Events events(1h);
  events.post(Event::Interrupt);
  events.start_ticks();
  EXPECT_EQ(events.next(), Event::Interrupt);
  EXPECT_EQ(events.next(), Event::Tick);
}

TEST(Events, StoppingTicksDropsTheSessionsEventsOnly) {
  Events events(1h);
  events.start_ticks();
  events.post(Event::Status);
  events.post(Event::Logout);
  events.post(Event::Interrupt);
  events.stop_ticks();
  EXPECT_EQ(events.next(), Event::Logout);
  EXPECT_EQ(events.next(), Event::Interrupt);
  EXPECT_EQ(events.next_for(50ms), std::nullopt);
}

}  // namespace
