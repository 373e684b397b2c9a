// The queue from the main task to the tray thread: messages sent from any
// thread are handled on the thread that runs the main context, one at a
// time, in the order sent; a handler that runs a nested loop (a dialog) is
// not entered again meanwhile; the message that quits is the last handled.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "korvel_gtk/gui/tray_queue.hpp"
#include "support/eventually.hpp"

namespace {

using korvel_gtk::gui::TrayMsg;
using korvel_gtk::gui::TraySender;
using korvel_gtk::gui::TrayState;

// A main context of the test's own, run on the test's thread.
struct Context {
  Context() : context(g_main_context_new()) { g_main_context_push_thread_default(context); }
  ~Context() {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // Iterates until `done` holds (or a generous limit passes).
  bool pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(context, TRUE);
    return done();
  }
  GMainContext* context;
};

TrayMsg status(int n) { return TrayMsg{TrayMsg::Status{n % 2 == 0, static_cast<TrayState>(n % 4)}}; }

TEST(TrayQueue, MessagesFromManyThreadsAreHandledOnTheContextsThreadInSendOrder) {
  Context ctx;
  const auto home = std::this_thread::get_id();
  std::vector<std::pair<int, int>> handled;  // (thread, sequence)
  std::atomic<bool> elsewhere{false};
  std::mutex order_mutex;
  std::vector<std::pair<int, int>> sent;
  TraySender sender = korvel_gtk::gui::attach_queue(ctx.context, [&](TrayMsg& m) {
    if (std::this_thread::get_id() != home) elsewhere = true;
    if (auto* s = std::get_if<TrayMsg::Login>(&m.what)) {
      const auto sep = s->server.find(':');
      handled.emplace_back(std::stoi(s->server.substr(0, sep)), std::stoi(s->server.substr(sep + 1)));
    }
    return true;
  });
  constexpr int threads = 4, each = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // The order the queue saw is the order of sends under this lock.
        std::lock_guard g(order_mutex);
        sent.emplace_back(t, i);
        sender.send(TrayMsg{TrayMsg::Login{std::to_string(t) + ":" + std::to_string(i), {}, {}}});
      }
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(ctx.pump([&] { return handled.size() == threads * each; }));
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(handled, sent);
}

TEST(TrayQueue, AHandlerInANestedLoopIsNotEnteredAgain) {
  Context ctx;
  int depth = 0, deepest = 0, handled = 0;
  std::thread late;
  TraySender sender = korvel_gtk::gui::attach_queue(ctx.context, [&](TrayMsg& m) {
    ++depth;
    deepest = std::max(deepest, depth);
    ++handled;
    if (std::holds_alternative<TrayMsg::Login>(m.what)) {
      // A dialog: its own loop on the same context while messages arrive.
      late = std::thread([&] {
        for (int i = 0; i < 3; ++i) sender.send(status(i));
      });
      late.join();
      for (int i = 0; i < 50; ++i) g_main_context_iteration(ctx.context, FALSE);
      EXPECT_EQ(handled, 1);  // the three wait for the dialog
    }
    --depth;
    return true;
  });
  sender.send(TrayMsg{TrayMsg::Login{"https://example.org", {}, {}}});
  ASSERT_TRUE(ctx.pump([&] { return handled == 4; }));
  EXPECT_EQ(deepest, 1);
}

TEST(TrayQueue, NothingAfterQuitIsHandledAndLaterSendsAreRefused) {
  Context ctx;
  std::vector<int> states;
  bool quit = false;
  std::promise<std::optional<korvel_gtk::gui::Credentials>> reply;
  auto answer = reply.get_future();
  TraySender sender = korvel_gtk::gui::attach_queue(ctx.context, [&](TrayMsg& m) {
    if (std::holds_alternative<TrayMsg::Quit>(m.what)) {
      quit = true;
      return false;
    }
    if (auto* s = std::get_if<TrayMsg::Status>(&m.what)) states.push_back(static_cast<int>(s->state));
    return true;
  });
  EXPECT_TRUE(sender.send(status(1)));
  EXPECT_TRUE(sender.send(TrayMsg{TrayMsg::Quit{}}));
  EXPECT_TRUE(sender.send(status(2)));
  // A sign-in queued behind the quit is dropped, so its asker hears "none".
  EXPECT_TRUE(sender.send(TrayMsg{TrayMsg::Login{"", std::move(reply), {}}}));
  ASSERT_TRUE(ctx.pump([&] { return quit; }));
  for (int i = 0; i < 20; ++i) g_main_context_iteration(ctx.context, FALSE);
  EXPECT_EQ(states, std::vector<int>{1});
  EXPECT_FALSE(sender.send(status(3)));
  EXPECT_THROW(answer.get(), std::future_error);
}

TEST(TrayQueue, TheSourceGoesWithTheLastSender) {
  Context ctx;
  int handled = 0;
  // The handler lives as long as the source.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> source_alive = alive;
  std::optional<TraySender> sender = korvel_gtk::gui::attach_queue(
      ctx.context, [&, alive = std::move(alive)](TrayMsg&) { return ++handled, true; });
  TraySender copy = *sender;
  sender->send(status(0));
  sender.reset();
  ASSERT_TRUE(ctx.pump([&] { return handled == 1; }));
  // A copy still sends.
  EXPECT_TRUE(copy.send(status(1)));
  ASSERT_TRUE(ctx.pump([&] { return handled == 2; }));
  EXPECT_FALSE(source_alive.expired());
  { TraySender gone = std::move(copy); }
  EXPECT_TRUE(ctx.pump([&] { return source_alive.expired(); }));
}

}  // namespace
