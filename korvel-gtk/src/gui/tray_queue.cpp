/*
 * Carries TrayMsg values from any thread into a GLib main context through a custom GSource.
 * Senders push under the shared mutex and wake the context. prepare and check report ready while
 * messages wait or once the senders are gone. dispatch drains the queue, calling the handler
 * outside the lock. A handler returning false stops the queue, and sends after that return false.
 * When the last TraySender copy goes, the source drains what is left and removes itself.
 */
#include "korvel_gtk/gui/tray_queue.hpp"

namespace korvel_gtk::gui {
namespace detail {

struct QueueState {
  explicit QueueState(GMainContext* c) : context(g_main_context_ref(c)) {}
  ~QueueState() { g_main_context_unref(context); }
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;

  GMainContext* context;
  std::mutex mutex;
  std::deque<TrayMsg> messages;
  bool senders_gone = false;
  bool stopped = false;
};

}  // namespace detail

namespace {

using detail::QueueState;

struct Source {
  GSource base;
  // These are pointers because g_source_new only allocates memory and runs no C++ constructors;
  // they are created with new in attach_queue and deleted in finalize.
  std::shared_ptr<QueueState>* state;
  std::function<bool(TrayMsg&)>* handle;
};

bool ready(QueueState& s) {
  std::lock_guard g(s.mutex);
  return !s.messages.empty() || s.senders_gone;
}

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return ready(**reinterpret_cast<Source*>(source)->state);
}

gboolean check(GSource* source) { return ready(**reinterpret_cast<Source*>(source)->state); }

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* self = reinterpret_cast<Source*>(source);
  QueueState& s = **self->state;
  for (;;) {
    std::optional<TrayMsg> next;
    {
      std::lock_guard g(s.mutex);
      // An empty queue removes the source only once the senders are gone; otherwise it waits for
      // the next wakeup.
      if (s.messages.empty()) return s.senders_gone ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      next.emplace(std::move(s.messages.front()));
      s.messages.pop_front();
    }
    // The lock is released before the handler runs, so a handler that sends on this same queue
    // does not deadlock on the non-recursive mutex.
    if (!(*self->handle)(*next)) {
      std::lock_guard g(s.mutex);
      s.stopped = true;
      s.messages.clear();
      return G_SOURCE_REMOVE;
    }
  }
}

void finalize(GSource* source) {
  auto* self = reinterpret_cast<Source*>(source);
  {
    // Marking the queue stopped here makes any later send fail, even from senders that still
    // exist.
    std::lock_guard g((*self->state)->mutex);
    (*self->state)->stopped = true;
    (*self->state)->messages.clear();
  }
  delete self->state;
  delete self->handle;
}

GSourceFuncs funcs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

// The last sending end going tells the source, which then removes itself.
struct TraySender::Life {
  std::shared_ptr<QueueState> state;
  ~Life() {
    {
      std::lock_guard g(state->mutex);
      state->senders_gone = true;
    }
    // The wakeup makes prepare see senders_gone, so a drained source removes itself.
    g_main_context_wakeup(state->context);
  }
};

bool TraySender::send(TrayMsg message) const {
  // A default-constructed sender has no life and cannot send.
  if (!life_) return false;
  QueueState& s = *life_->state;
  {
    std::lock_guard g(s.mutex);
    // Once the queue has stopped, the message is dropped and the caller learns of it through the
    // false return.
    if (s.stopped) return false;
    s.messages.push_back(std::move(message));
  }
  g_main_context_wakeup(s.context);
  return true;
}

TraySender attach_queue(GMainContext* context, std::function<bool(TrayMsg&)> handle) {
  auto state = std::make_shared<QueueState>(context);
  GSource* source = g_source_new(&funcs, sizeof(Source));
  auto* self = reinterpret_cast<Source*>(source);
  self->state = new std::shared_ptr<QueueState>(state);
  self->handle = new std::function<bool(TrayMsg&)>(std::move(handle));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_name(source, "korvel tray messages");
  g_source_attach(source, context);
  // After attaching, the context holds the source, so dropping this reference lets finalize run
  // when the source is removed.
  g_source_unref(source);
  TraySender sender;
  sender.life_ = std::shared_ptr<TraySender::Life>(new TraySender::Life{std::move(state)});
  return sender;
}

}  // namespace korvel_gtk::gui
