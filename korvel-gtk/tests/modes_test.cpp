// The main task's run modes over a recording host and tray: which sessions
// are made and taken apart, what the tray is told, what is logged, and how
// the program ends.

#include "korvel_gtk/modes.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/log.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using korvel_core::log::Capture;
using korvel_core::log::Level;
using korvel_gtk::Boot;
using korvel_gtk::app::Error;
using korvel_gtk::events::Event;
using korvel_gtk::events::Events;
using korvel_gtk::gui::Credentials;
using korvel_gtk::gui::TrayState;

// Two credentials on different servers, so each "connect <server>" entry in a host's calls shows
// which credentials a connect used.
const Credentials alice{"https://a.example", "ta"};
const Credentials bob{"https://b.example", "tb"};

// Records every call as one line; answers from scripts.
struct Host final : korvel_gtk::modes::Host {
  // Each host call in order; connect and disconnect add " tray" when given a tray pointer, and
  // disconnect adds " logout" when asked to sign out.
  std::vector<std::string> calls;
  std::deque<bool> connects;  // outcome of each connect; missing: success
  std::string failure = "no way";  // the text of a failed connect
  // What the terminal sign_in returns; left empty, the sign-in is abandoned, as in the "nothing"
  // case.
  std::optional<Credentials> signed_in_as;
  // What mount_ended answers; the tests set it to have a tick end the run with "INFO unmounted".
  bool ended = false;
  int status = 0;
  // Set by a successful connect and cleared by disconnect; connected() and trouble() read it, so
  // no trouble is reported without a session.
  bool session = false;
  // What trouble() answers, one call after the other; the last one stays.
  mutable std::deque<std::optional<std::string>> troubles;

  void listen() override { calls.push_back("listen"); }
  // Takes the next scripted outcome. With connects = {false, true}, the first connect fails with
  // `failure`, and the second and every later one succeed.
  korvel_core::Expected<void, Error> connect(const Credentials& c, korvel_gtk::gui::Tray* tray) override {
    calls.push_back("connect " + c.server + (tray ? " tray" : ""));
    bool ok = true;
    if (!connects.empty()) {
      ok = connects.front();
      connects.pop_front();
    }
    // A failed connect leaves `session` as it was, so a session from before still counts as
    // connected.
    if (!ok) return korvel_core::unexpected(Error::text(failure));
    session = true;
    return {};
  }
  void disconnect(korvel_gtk::gui::Tray* tray, bool logout) override {
    calls.push_back(std::string("disconnect") + (tray ? " tray" : "") + (logout ? " logout" : ""));
    session = false;
  }
  bool connected() const override { return session; }
  bool mount_ended() const override { return ended; }
  int upload_status() const override { return status; }
  // Gives the front answer but pops it only while more than one remains. For {down, down, none},
  // successive calls answer down, down, then none from then on.
  std::optional<std::string> trouble() const override {
    if (!session || troubles.empty()) return std::nullopt;
    auto now = troubles.front();
    if (troubles.size() > 1) troubles.pop_front();
    return now;
  }
  // The terminal sign-in records the prefill it was offered, which is the last argument given to
  // terminal_mode.
  std::optional<Credentials> sign_in(const std::string& prefill) override {
    calls.push_back("sign in " + prefill);
    return signed_in_as;
  }
};

// Answers sign-ins from a script and announces each answer in the queue, as
// the tray thread does. With `hold` a sign-in stays open until the loop
// cancels it (answer: none) or the test answers it.
struct Tray final : korvel_gtk::gui::Tray {
  // Keeps a reference to the queue, so the queue must outlive the tray.
  explicit Tray(Events& queue) : events(queue) {}

  Events& events;
  std::deque<std::optional<Credentials>> logins;
  bool hold = false;
  // Posted one at a time, each once a state has been shown: the next event
  // comes only after the loop handled the one before (status changes
  // waiting in the queue would be taken as one).
  std::deque<Event> after_status;

  // record takes `mutex` itself and std::mutex is not recursive, so the call is recorded before
  // the lock is taken. The first waiting event is posted while the state is being shown, so it
  // reaches the loop only after this state change.
  void status(bool signed_in, TrayState state) override {
    record("status " + std::to_string(signed_in) + " " + std::to_string(static_cast<int>(state)));
    std::lock_guard g(mutex);
    if (after_status.empty()) return;
    events.post(after_status.front());
    after_status.pop_front();
  }
  void activity(std::shared_ptr<korvel_core::activity::Activity>) override { record("activity"); }
  // Stores a promise as the open sign-in. Without `hold`, it settles it at once with the next
  // scripted answer, or none when the script is empty. Answered is then already queued and the
  // future ready when the loop gets it.
  std::future<std::optional<Credentials>> login(std::string prefill) override {
    record("login " + prefill);
    std::promise<std::optional<Credentials>> reply;
    auto answer = reply.get_future();
    std::lock_guard g(mutex);
    open.emplace(std::move(reply));
    if (!hold) {
      auto scripted = logins.empty() ? std::nullopt : logins.front();
      if (!logins.empty()) logins.pop_front();
      settle(scripted);
    }
    return answer;
  }
  // Settles with none. With no sign-in open, settle does nothing, so a cancel then posts no
  // Answered.
  void cancel_login() override {
    record("cancel");
    std::lock_guard g(mutex);
    settle(std::nullopt);
  }
  void alert(std::string text) override { record("alert " + text); }
  void clear_alert() override { record("clear alert"); }
  void shutdown() override { record("shutdown"); }

  // The user ends the open sign-in.
  void answer(std::optional<Credentials> credentials) {
    std::lock_guard g(mutex);
    settle(std::move(credentials));
  }
  // Polled by the test's own thread, hence the lock.
  bool is_open() {
    std::lock_guard g(mutex);
    return open.has_value();
  }
  // Returns a copy under the lock, so a test thread can read while the loop's thread records.
  std::vector<std::string> calls() {
    std::lock_guard g(mutex);
    return recorded;
  }

 private:
  void record(std::string call) {
    std::lock_guard g(mutex);
    recorded.push_back(std::move(call));
  }
  // Under `mutex`.
  void settle(std::optional<Credentials> credentials) {
    if (!open) return;
    open->set_value(std::move(credentials));
    open.reset();
    events.post(Event::Answered);
  }

  std::mutex mutex;
  std::vector<std::string> recorded;
  std::optional<std::promise<std::optional<Credentials>>> open;
};

using Calls = std::vector<std::string>;

// Keeps only records whose target is "korvel_gtk", written as "LEVEL message", for example "INFO
// unmounted", to match the expected lists.
std::vector<std::string> messages(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.target == "korvel_gtk") out.push_back(std::string(korvel_core::log::level_name(r.level)) + " " + r.message);
  return out;
}

// Where the credentials came from decides the ending. A failed connect from the environment
// returns the error, a failed saved session ends with success and a log line, and an abandoned
// sign-in connects nothing.
TEST(TerminalMode, FirstSessionByWhereTheCredentialsCameFrom) {
  struct Case {
    const char* name;
    Boot boot;
    bool connect_ok;
    std::optional<Credentials> typed;
    Calls calls;
    bool fails;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"environment, connect fails: the program ends with the error",
       Boot{Boot::Env{alice}}, false, {}, {"listen", "connect https://a.example"}, true, {}},
      {"saved session, connect fails: no session, status 0",
       Boot{Boot::Stored{alice}}, false, {}, {"listen", "connect https://a.example"}, false,
       {"INFO session not defined ..."}},
      {"nothing: the sign-in is abandoned",
       Boot{Boot::Blank{}}, true, std::nullopt, {"sign in https://p.example"}, false,
       {"INFO session not defined ..."}},
      {"server only: signed in at the terminal but the connect fails",
       Boot{Boot::Prefill{}}, false, bob, {"sign in https://p.example", "listen", "connect https://b.example"}, true,
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Capture capture;
    Host host;
    // One scripted outcome; in the Blank case no connect takes it.
    host.connects = {k.connect_ok};
    host.signed_in_as = k.typed;
    Events events;
    auto r = korvel_gtk::modes::terminal_mode(host, events, k.boot, "https://p.example");
    EXPECT_EQ(host.calls, k.calls);
    EXPECT_EQ(!r, k.fails);
    // The error text is Host::failure, which keeps its default here.
    if (!r) {
      EXPECT_EQ(r.error().display(), "no way");
    }
    EXPECT_EQ(messages(capture), k.log);
  }
}

// In both cases the session is disconnected without the logout flag; only the log line tells the
// two endings apart.
TEST(TerminalMode, LeavesOnInterruptOrWhenTheMountHasEnded) {
  {
    SCOPED_TRACE("interrupt");
    Capture capture;
    Host host;
    Events events(1h);
    // Posted before the run, so it waits in the queue until terminal_mode reaches its loop after
    // connecting.
    events.post(Event::Interrupt);
    events.start_ticks();  // a tick with the mount alive changes nothing
    ASSERT_TRUE(korvel_gtk::modes::terminal_mode(host, events, Boot{Boot::Env{alice}}, ""));
    EXPECT_EQ(host.calls, (Calls{"listen", "connect https://a.example", "disconnect"}));
    EXPECT_EQ(messages(capture), (std::vector<std::string>{"INFO exiting ..."}));
  }
  {
    SCOPED_TRACE("mount ended");
    Capture capture;
    Host host;
    // The first tick sees the mount gone and ends the run with "INFO unmounted" instead of
    // "exiting ...".
    host.ended = true;
    Events events(1h);
    events.start_ticks();
    ASSERT_TRUE(korvel_gtk::modes::terminal_mode(host, events, Boot{Boot::Stored{alice}}, ""));
    EXPECT_EQ(host.calls, (Calls{"listen", "connect https://a.example", "disconnect"}));
    EXPECT_EQ(messages(capture), (std::vector<std::string>{"INFO unmounted"}));
  }
}

// A failed connect with environment credentials shuts the tray down and returns the error; no
// alert is shown, unlike a failed saved session.
TEST(TrayMode, EnvironmentConnectFailureShutsTheTrayDownAndFails) {
  Host host;
  host.connects = {false};
  Events events;
  Tray tray(events);
  auto r = korvel_gtk::modes::tray_mode(host, events, tray, Boot{Boot::Env{alice}}, "");
  EXPECT_FALSE(r);
  EXPECT_EQ(host.calls, (Calls{"listen", "connect https://a.example tray"}));
  EXPECT_EQ(tray.calls(), (Calls{"shutdown"}));
}

// The two queued Status events yield a single "status 1 2", because waiting status changes are
// taken as one. Login for bob while alice is connected shows as "disconnect tray logout" before
// bob's connect. The final Interrupt disconnects nothing, since the Logout before it already ended
// the session.
TEST(TrayMode, ASessionThroughSignInsSignOutsAndStatusChanges) {
  Capture capture;
  Host host;
  host.connects = {false, true, true};  // saved session fails; both sign-ins work
  host.status = 1;
  Events events(1h);
  Tray tray(events);
  tray.logins = {std::nullopt, alice, bob};
  for (Event e : {Event::Logout,  // signed out: only the state
                  Event::Login,   // cancelled: nothing
                  Event::Login,   // alice
                  Event::Status, Event::Status,
                  Event::Login,  // bob while signed in: sign-out first
                  Event::Logout, Event::Interrupt})
    events.post(e);
  ASSERT_TRUE(korvel_gtk::modes::tray_mode(host, events, tray, Boot{Boot::Stored{alice}}, "https://p.example"));
  EXPECT_EQ(host.calls, (Calls{"listen", "connect https://a.example tray", "connect https://a.example tray",
                               "disconnect tray logout", "connect https://b.example tray", "disconnect tray logout"}));
  EXPECT_EQ(tray.calls(),
            (Calls{"alert no way", "status 0 0", "clear alert", "login https://p.example", "login https://p.example",
                   "status 1 2", "login https://p.example", "status 0 0", "shutdown"}));
  EXPECT_TRUE(messages(capture).empty());  // an interrupt in tray mode logs nothing
}

// A session that fails to start leaves the program signed out in the tray;
// the user is told why in an alert, whether the session was saved or just
// signed in to.
TEST(TrayMode, ASessionThatFailsToStartIsShownInAnAlert) {
  const std::string refused = "https://a.example refused the sign-in: permission denied";
  struct Case {
    const char* name;
    Boot boot;
    std::vector<std::optional<Credentials>> logins;
    std::vector<Event> events;
    Calls tray;
  };
  const Case cases[] = {
      {"a saved token the server now refuses",
       Boot{Boot::Stored{alice}},
       {},
       {Event::Interrupt},
       {"alert " + refused, "shutdown"}},
      {"a sign-in the server refuses after the page",
       Boot{Boot::Blank{}},
       {alice},
       {Event::Login, Event::Interrupt},
       {"login https://p.example", "alert " + refused, "shutdown"}},
      {"a sign-in that fails while signed in",
       Boot{Boot::Stored{bob}},
       {alice},
       {Event::Login, Event::Interrupt},
       {"login https://p.example", "alert " + refused, "shutdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    // The saved session of the last case works; every other connect fails.
    host.connects = {std::holds_alternative<Boot::Stored>(c.boot.source) && !c.logins.empty(), false};
    // The failure text is what the alert must show, so every expected alert is "alert " plus
    // `refused`.
    host.failure = refused;
    Events events(1h);
    Tray tray(events);
    tray.logins.assign(c.logins.begin(), c.logins.end());
    for (Event e : c.events) events.post(e);
    ASSERT_TRUE(korvel_gtk::modes::tray_mode(host, events, tray, c.boot, "https://p.example"));
    EXPECT_EQ(tray.calls(), c.tray);
  }
}

// An alert says why there is no session, or why the session's server cannot
// be used; once that is no longer so, it goes. One that is still true stays.
TEST(TrayMode, AnAlertNoLongerTrueIsTakenDown) {
  // Each case scripts the connects, what trouble() answers and the events posted after each shown
  // state. The alert must be cleared exactly once the reason no longer holds, and kept while it
  // still does.
  const std::string down = "https://a.example cannot be reached: Connection refused";
  struct Case {
    const char* name;
    Boot boot;
    std::deque<bool> connects;
    std::deque<std::optional<std::string>> troubles;
    std::vector<std::optional<Credentials>> logins;
    std::vector<Event> events;
    std::deque<Event> after_status;
    Calls tray;
  };
  const Case cases[] = {
      {"a refused saved session, then a sign-in that connects",
       Boot{Boot::Stored{alice}},
       {false, true},
       {},
       {bob},
       {Event::Login, Event::Interrupt},
       {},
       {"alert no way", "login https://p.example", "clear alert", "shutdown"}},
      {"a start offline, then the server answers",
       Boot{Boot::Stored{alice}},
       {true},
       {down, down, std::nullopt},
       {},
       {Event::Status},
       {Event::Status, Event::Status, Event::Interrupt},
       {"alert " + down, "status 1 3", "status 1 2", "clear alert", "status 1 2", "shutdown"}},
      {"a start offline from the environment, then a sign-out",
       Boot{Boot::Env{alice}},
       {true},
       {down},
       {},
       {Event::Status},
       {Event::Logout, Event::Interrupt},
       {"alert " + down, "status 1 3", "status 0 0", "clear alert", "shutdown"}},
      {"a refused saved session while nothing changes",
       Boot{Boot::Stored{alice}},
       {false},
       {},
       {std::nullopt},
       {Event::Status, Event::Login, Event::Interrupt},
       {},
       {"alert no way", "login https://p.example", "shutdown"}},
      {"a sign-in that fails after a session that stood",
       Boot{Boot::Stored{alice}},
       {true, false},
       {},
       {bob},
       {Event::Login, Event::Status, Event::Interrupt},
       {},
       {"login https://p.example", "alert no way", "shutdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    // Scripts what upload_status answers for every case.
    host.status = 1;
    host.connects = c.connects;
    host.troubles = c.troubles;
    Events events(1h);
    Tray tray(events);
    tray.logins.assign(c.logins.begin(), c.logins.end());
    // Each shown state releases the next event, so every Status reaches the loop separately and
    // meets a fresh trouble() answer. Queued together, they would be taken as one.
    tray.after_status = c.after_status;
    for (Event e : c.events) events.post(e);
    ASSERT_TRUE(korvel_gtk::modes::tray_mode(host, events, tray, c.boot, "https://p.example"));
    EXPECT_EQ(tray.calls(), c.tray);
  }
}

// Quit, Closed and a tick on an ended mount each end the session with a disconnect carrying the
// tray but no logout. Only the end of the mount is logged.
TEST(TrayMode, EndsOnQuitClosedOrTheEndOfTheMount) {
  struct Case {
    Event event;
    bool ended;
    std::vector<std::string> log;
  };
  for (const auto& k : {Case{Event::Quit, false, {}}, Case{Event::Closed, false, {}},
                        Case{Event::Tick, true, {"INFO unmounted"}}}) {
    SCOPED_TRACE(static_cast<int>(k.event));
    Capture capture;
    Host host;
    host.ended = k.ended;
    Events events(1h);
    Tray tray(events);
    // Queued before the ending event; the mount is checked on this tick, so with `ended` set the
    // tick itself ends the run and the second event is never read.
    events.post(Event::Tick);  // the mount is fine at first, or the first tick ends it
    events.post(k.event);
    ASSERT_TRUE(korvel_gtk::modes::tray_mode(host, events, tray, Boot{Boot::Env{alice}}, ""));
    EXPECT_EQ(host.calls, (Calls{"listen", "connect https://a.example tray", "disconnect tray"}));
    EXPECT_EQ(tray.calls(), (Calls{"shutdown"}));
    EXPECT_EQ(messages(capture), k.log);
  }
}

TEST(TrayMode, WhatEndsTheProgramClosesAnOpenSignInFirst) {
  // Fails the test instead of hanging if the loop waits forever on a sign-in nobody closes.
  korvel_test::Watchdog watchdog(60s, "the loop waited for a sign-in nobody closed");
  struct Case {
    Event event;
    bool ended;
    std::vector<std::string> log;
  };
  for (const auto& k : {Case{Event::Interrupt, false, {}}, Case{Event::Quit, false, {}},
                        Case{Event::Closed, false, {}}, Case{Event::Tick, true, {"INFO unmounted"}}}) {
    SCOPED_TRACE(static_cast<int>(k.event));
    Capture capture;
    Host host;
    host.ended = k.ended;
    Events events(1h);
    Tray tray(events);
    // The sign-in stays open until the loop calls cancel_login; the "cancel" entry before
    // "shutdown" shows it was closed first.
    tray.hold = true;
    events.post(Event::Login);
    events.post(k.event);
    ASSERT_TRUE(korvel_gtk::modes::tray_mode(host, events, tray, Boot{Boot::Env{alice}}, "https://p.example"));
    EXPECT_EQ(host.calls, (Calls{"listen", "connect https://a.example tray", "disconnect tray"}));
    EXPECT_EQ(tray.calls(), (Calls{"login https://p.example", "cancel", "shutdown"}));
    EXPECT_EQ(messages(capture), k.log);
  }
}

// The user thread acts only once the sign-in is open. It waits until the tray has recorded two
// calls, the login and the status, before answering, which proves the status was handled while the
// sign-in was open.
TEST(TrayMode, WhileASignInIsOpenStatusGoesOnASecondLoginIsDroppedAndLogoutWaits) {
  korvel_test::Watchdog watchdog(60s, "the loop waited for a sign-in nobody closed");
  Host host;
  host.status = 1;
  Events events(1h);
  Tray tray(events);
  tray.hold = true;
  events.post(Event::Login);
  std::thread user([&] {
    // If the sign-in never opens, the thread posts nothing and the watchdog ends the hung run.
    if (!korvel_test::eventually([&] { return tray.is_open(); }, 10s)) return;
    for (Event e : {Event::Logout, Event::Login, Event::Status}) events.post(e);
    // The status reaches the tray while the sign-in is still open.
    korvel_test::eventually([&] { return tray.calls().size() == 2; }, 10s);
    tray.answer(bob);
    events.post(Event::Interrupt);
  });
  // The result is kept and asserted only after join, because leaving the scope with a joinable
  // std::thread calls std::terminate.
  const bool ran = static_cast<bool>(
      korvel_gtk::modes::tray_mode(host, events, tray, Boot{Boot::Env{alice}}, "https://p.example"));
  user.join();
  ASSERT_TRUE(ran);
  // Bob replaces alice, then the sign-out asked for meanwhile ends bob's
  // session.
  EXPECT_EQ(host.calls, (Calls{"listen", "connect https://a.example tray", "disconnect tray logout",
                               "connect https://b.example tray", "disconnect tray logout"}));
  // A single login entry shows the second Login was dropped. "status 0 0" comes from the Logout,
  // which ran only after bob's answer.
  EXPECT_EQ(tray.calls(), (Calls{"login https://p.example", "status 1 2", "status 0 0", "shutdown"}));
}

}  // namespace
