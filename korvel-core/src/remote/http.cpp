#include "korvel_core/remote/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "korvel_core/text.hpp"

namespace korvel_core::remote::http {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// libcurl's receive and send buffers; larger ones cut the per-chunk overhead.
constexpr long curl_buffer = 256 * 1024;
// Bodies travel between the network and the coroutine in buffers of this
// size, at most `buffers` of them per direction and transfer: that bounds a
// transfer's memory at 1 MiB each way.
//
// The buffers are reused rather than allocated per chunk: blocks this large
// lie above glibc's mmap threshold in a fresh process, so each new one would
// be mapped, faulted in page by page and unmapped again. Request bodies cycle
// through a per-transfer set. Response buffers leave with the chunks they
// carry, so the coroutine allocates their replacements itself, on its own
// thread, where it frees the chunks it has read: the allocator then hands the
// same memory back instead of taking it from one thread's arena and returning
// it to another's.
constexpr std::size_t buffer_size = 256 * 1024;
constexpr std::size_t buffers = 4;
constexpr std::size_t up_limit = buffers * buffer_size;
// Received bytes short of a full buffer wait this long for more before the
// owner is woken for them.
constexpr auto announce_delay = std::chrono::milliseconds(1);
// A request body batch short of `buffer_size` waits this long for more
// before curl takes it anyway, so a slow writer's bytes still flow.
constexpr auto batch_wait = std::chrono::milliseconds(20);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Header values keep trailing blanks: the probe reads a version of blanks as
// it was sent.
std::string_view trim_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The blanks around a header's name.
constexpr std::string_view blanks = " \t";

std::once_flag curl_init_once;

bool header_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& h : list_)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// State shared between the transfer thread (curl's callbacks) and the
// coroutine that owns the exchange; every field below `m` is guarded by it.
struct Exchange::Transfer {
  std::mutex m;
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Limits limits;
  Body kind = Body::None;

  // Request body not yet taken by curl: streamed chunks are gathered into
  // buffers of `buffer_size`, so curl takes them in large batches; emptied
  // buffers wait in `up_spare` to be filled again.
  std::deque<Bytes> up;
  std::vector<Bytes> up_spare;
  std::size_t up_offset = 0;  // consumed bytes of up.front()
  std::size_t up_bytes = 0;
  Clock::time_point up_since;  // since when `up` has waited for curl to take some
  bool up_done = false;        // no more body will be written
  bool up_paused = false;      // curl asked for more body than was there (or than a batch)
  bool body_sent = false;
  Clock::time_point body_sent_at;

  // Response.
  unsigned status = 0;
  Headers headers;
  bool head_done = false;
  // Received body: `down` holds filled buffers in order (the last one may
  // still take more), `down_spare` empty ones the owner has supplied.
  std::deque<Bytes> down;
  std::vector<Bytes> down_spare;
  bool down_paused = false;  // the coroutine has not kept up; curl holds the data
  // Body bytes the parked owner has not been woken for: it is woken once a
  // buffer is full, or the bytes have waited `announce_delay`, not for every
  // piece, which would cost a thread switch per piece.
  bool unannounced = false;
  Clock::time_point unannounced_since;
  std::uint64_t received = 0;             // body bytes taken from curl so far
  std::uint64_t body_limit = UINT64_MAX;  // the most the owner accepts

  bool done = false;
  std::optional<Failure> failure;
  // Set by the owner, or by the body callback for an answer past its limit;
  // the thread ends the transfer with it.
  std::optional<Failure> abort_reason;
  Clock::time_point last_activity;

  // The parked coroutine, if any.
  std::function<void(bool)> wake;
  std::uint64_t wait_id = 0;

  void notify() {
    unannounced = false;
    if (wake) {
      auto w = std::move(wake);
      wake = nullptr;
      w(true);
    }
  }
  void mark_body_sent() {
    if (!body_sent) {
      body_sent = true;
      body_sent_at = Clock::now();
    }
  }
};

struct Client::Impl {
  Options options;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex m;
  std::vector<std::function<void()>> commands;
  bool stop = false;
  // Only touched on the transfer thread.
  std::unordered_map<CURL*, std::shared_ptr<Exchange::Transfer>> active;

  ~Impl() {
    {
      std::lock_guard lock(m);
      stop = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    // Commands still queued may hold transfers that never reached the multi handle.
    for (auto& c : commands) c();
    commands.clear();
    for (auto& [easy, t] : active) finish(*t, Failure{"the HTTP client was shut down", std::nullopt, false, false, true}, true);
    active.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  void post(std::function<void()> command) {
    {
      std::lock_guard lock(m);
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  // Ends a transfer on the thread: detaches the easy handle and wakes the owner.
  void finish(Exchange::Transfer& t, std::optional<Failure> failure, bool in_destructor = false) {
    if (t.easy) {
      if (!in_destructor) active.erase(t.easy);
      curl_multi_remove_handle(multi, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.slist) {
      curl_slist_free_all(t.slist);
      t.slist = nullptr;
    }
    std::lock_guard lock(t.m);
    if (t.done) return;
    t.done = true;
    if (failure) t.failure = std::move(failure);
    t.notify();
  }

  void resume(Exchange::Transfer& t) {
    if (!t.easy) return;
    int mask;
    {
      std::lock_guard lock(t.m);
      mask = (t.up_paused ? CURLPAUSE_SEND : 0) | (t.down_paused ? CURLPAUSE_RECV : 0);
    }
    // Not under the lock: unpausing may call the callbacks right away.
    curl_easy_pause(t.easy, mask);
  }

  // Wakes the owners of transfers whose received bytes have waited long
  // enough; true while some are still held back.
  bool announce() {
    const auto now = Clock::now();
    bool pending = false;
    for (auto& [easy, t] : active) {
      std::lock_guard lock(t->m);
      if (!t->unannounced) continue;
      if (!t->wake || t->down_paused || now - t->unannounced_since >= announce_delay)
        t->notify();
      else
        pending = true;
    }
    return pending;
  }

  // Lets curl take partial request body batches that have waited long
  // enough for the writer to fill them.
  void flush_batches() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Exchange::Transfer>> due;
    for (auto& [easy, t] : active) {
      std::lock_guard lock(t->m);
      if (t->up_paused && t->up_bytes > 0 && now - t->up_since >= batch_wait) {
        t->up_paused = false;
        t->last_activity = now;
        due.push_back(t);
      }
    }
    for (auto& t : due) resume(*t);
  }

  void check_deadlines() {
    const auto now = Clock::now();
    std::vector<std::pair<std::shared_ptr<Exchange::Transfer>, Failure>> expired;
    for (auto& [easy, t] : active) {
      std::lock_guard lock(t->m);
      const auto limit = t->limits.read;
      const auto secs = std::chrono::duration<double>(limit).count();
      if (t->abort_reason) {
        expired.emplace_back(t, *t->abort_reason);
      } else if (!t->head_done) {
        if (t->body_sent) {
          if (now - t->body_sent_at > limit)
            expired.emplace_back(
                t, Failure{fmt::format("operation timed out: no response within {} s", secs), std::nullopt});
        } else if (!t->up_paused && now - t->last_activity > limit) {
          expired.emplace_back(
              t, Failure{fmt::format("operation timed out: the server took no request data for {} s", secs),
                         std::nullopt});
        }
      } else if (!t->down_paused && now - t->last_activity > limit) {
        expired.emplace_back(
            t, Failure{fmt::format("operation timed out: no response data for {} s", secs), std::nullopt});
      }
    }
    for (auto& [t, failure] : expired) finish(*t, std::move(failure));
  }

  void reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      auto t = it->second;
      const CURLcode code = msg->data.result;
      std::optional<Failure> failure;
      {
        std::lock_guard lock(t->m);
        if (t->abort_reason) {
          // Set by a callback that refused the data: curl reports a refused
          // last piece of a body as success.
          failure = *t->abort_reason;
        } else if (code != CURLE_OK) {
          std::string detail = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
          failure = Failure{fmt::format("error in HTTP transfer: {}", detail),
                            std::string(curl_easy_strerror(code)), code == CURLE_SSL_CONNECT_ERROR,
                            code == CURLE_PEER_FAILED_VERIFICATION};
        } else if (!t->head_done) {
          failure = Failure{"the server sent no response headers", std::nullopt};
        }
      }
      finish(*t, std::move(failure));
    }
  }

  void run() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(m);
        if (stop) return;
        batch.swap(commands);
      }
      for (auto& c : batch) c();
      int running = 0;
      curl_multi_perform(multi, &running);
      const bool pending = announce();
      reap();
      flush_batches();
      check_deadlines();
      curl_multi_poll(multi, nullptr, 0, pending ? 1 : 100, nullptr);
    }
  }
};

Failure too_large(std::uint64_t limit) {
  return Failure{fmt::format("the answer exceeds {} bytes", limit), std::nullopt};
}

namespace {

// Adds a request body chunk to the queue, gathering small ones into reused
// buffers of `buffer_size`. Called under the transfer's lock.
void queue(Exchange::Transfer& t, Bytes chunk) {
  if (chunk.empty()) return;
  if (t.up_bytes == 0) t.up_since = Clock::now();
  t.up_bytes += chunk.size();
  if (chunk.size() >= buffer_size) {
    t.up.push_back(std::move(chunk));
    return;
  }
  // The front buffer may be partly sent already; appending behind what curl
  // has not taken is still in order, and the capacity check keeps the data
  // where it is.
  if (t.up.empty() || t.up.back().capacity() - t.up.back().size() < chunk.size()) {
    if (!t.up_spare.empty()) {
      t.up.push_back(std::move(t.up_spare.back()));
      t.up_spare.pop_back();
    } else {
      t.up.emplace_back().reserve(buffer_size);
    }
  }
  t.up.back().insert(t.up.back().end(), chunk.begin(), chunk.end());
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Exchange::Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  std::lock_guard lock(t.m);
  t.last_activity = Clock::now();
  // Trailers after a chunked body are not headers of the answer, and the
  // owner may already be reading those.
  if (t.head_done) return len;
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer (1xx) or a proxy's answer before it.
    t.headers = Headers();
    t.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
      t.status = code;
    }
    return len;
  }
  std::string_view content = trim_value(line);
  if (text::trim(content, blanks).empty()) {
    if (t.status >= 200) {
      t.head_done = true;
      t.notify();
    }
    return len;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  t.headers.add(std::string(text::trim(trim_value(content.substr(0, colon)), blanks)),
                std::string(trim_value(content.substr(colon + 1))));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Exchange::Transfer*>(user);
  const std::size_t len = size * n;
  std::lock_guard lock(t.m);
  if (t.abort_reason) return 0;
  if (len == 0) return 0;
  if (len > t.body_limit - t.received) {
    // Returning short makes curl end the transfer at once; the excess is
    // never stored.
    t.abort_reason = too_large(t.body_limit);
    return 0;
  }
  Bytes* into = nullptr;
  if (!t.down.empty() && t.down.back().capacity() - t.down.back().size() >= len) {
    into = &t.down.back();
  } else if (!t.down_spare.empty()) {
    t.down.push_back(std::move(t.down_spare.back()));
    t.down_spare.pop_back();
    into = &t.down.back();
  } else if (t.down.empty()) {
    // Before the owner has supplied buffers: one of a size most whole
    // answers fit in, below the mmap threshold.
    into = &t.down.emplace_back();
    into->reserve(std::max<std::size_t>(len, 64 * 1024));
  } else {
    t.down_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  into->insert(into->end(), bytes, bytes + len);
  t.received += len;
  t.last_activity = Clock::now();
  if (t.down.size() > 1) {
    t.notify();
  } else if (!t.unannounced) {
    t.unannounced = true;
    t.unannounced_since = t.last_activity;
  }
  return len;
}

std::size_t on_send(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Exchange::Transfer*>(user);
  const std::size_t cap = size * n;
  // The bytes to send are picked under the lock and copied without it, so
  // the writer is not held up meanwhile: it only appends behind them, within
  // the buffers' capacity, and only this callback takes buffers out.
  struct Span {
    const std::uint8_t* data;
    std::size_t size;
  };
  std::array<Span, 8> spans;
  std::size_t count = 0, total = 0;
  {
    std::lock_guard lock(t.m);
    if (t.abort_reason) return CURL_READFUNC_ABORT;
    if (t.up_bytes == 0 && t.up_done) {
      t.mark_body_sent();
      return 0;
    }
    // Until the body is complete, wait for bytes, and for a full batch of
    // them unless the writer has been slow: handing curl every small chunk as
    // it comes makes as many small sends.
    const bool partial = t.up_bytes < std::min(cap, buffer_size) && Clock::now() - t.up_since < batch_wait;
    if (!t.up_done && (t.up_bytes == 0 || partial)) {
      t.up_paused = true;
      return CURL_READFUNC_PAUSE;
    }
    std::size_t offset = t.up_offset;
    for (auto it = t.up.begin(); it != t.up.end() && total < cap && count < spans.size(); ++it) {
      const std::size_t take = std::min(cap - total, it->size() - offset);
      spans[count++] = {it->data() + offset, take};
      total += take;
      offset = 0;
    }
  }
  char* to = buffer;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(to, spans[i].data, spans[i].size);
    to += spans[i].size;
  }
  std::lock_guard lock(t.m);
  for (std::size_t left = total; left > 0;) {
    Bytes& front = t.up.front();
    const std::size_t take = std::min(left, front.size() - t.up_offset);
    left -= take;
    t.up_offset += take;
    if (t.up_offset == front.size()) {
      if (front.capacity() == buffer_size && t.up_spare.size() < buffers) {
        front.clear();
        t.up_spare.push_back(std::move(front));
      }
      t.up.pop_front();
      t.up_offset = 0;
    }
  }
  t.up_bytes -= total;
  t.last_activity = t.up_since = Clock::now();
  // A body of known length is complete once its last byte is taken: curl does
  // not ask again.
  if (t.up_bytes == 0 && t.up_done && t.kind == Body::Fixed) t.mark_body_sent();
  // The writer waits for room; waking it once half the buffer is free lets it
  // refill in one go instead of chunk by chunk.
  if (t.up_bytes <= up_limit / 2) t.notify();
  return total;
}

// Parks the calling coroutine until `ready()` holds (checked under the
// transfer's lock) or the coroutine is cancelled; false when cancelled.
template <typename Ready>
Task<bool> wait_for(std::shared_ptr<Exchange::Transfer> t, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(t->m);
      if (ready()) co_return true;
    }
    // Named, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice.
    auto initiate = [t, &ready](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto work =
          asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      auto held = std::make_shared<decltype(handler)>(std::move(handler));
      auto fire = [held, work](bool ok) {
        asio::post(work, [held, ok]() mutable { std::move (*held)(ok); });
      };
      std::lock_guard lock(t->m);
      if (ready()) {
        fire(true);
        return;
      }
      t->wake = fire;
      const std::uint64_t id = ++t->wait_id;
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr(t), id](asio::cancellation_type) {
          auto t = weak.lock();
          if (!t) return;
          std::lock_guard lock(t->m);
          if (t->wake && t->wait_id == id) {
            auto w = std::move(t->wake);
            t->wake = nullptr;
            w(false);
          }
        });
      }
    };
    auto parked =
        asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable);
    bool woken = co_await std::move(parked);
    if (!woken) co_return false;
  }
}

Failure cancelled() { return Failure{"the transfer was cancelled", std::nullopt, false, false, true}; }

}  // namespace

Exchange::Exchange(std::shared_ptr<Client> client, std::shared_ptr<Transfer> transfer)
    : client_(std::move(client)), t_(std::move(transfer)) {}

Exchange::~Exchange() {
  {
    std::lock_guard lock(t_->m);
    t_->wake = nullptr;
    if (t_->done) return;
    if (!t_->abort_reason) t_->abort_reason = Failure{"the transfer was dropped", std::nullopt, false, false, true};
  }
  auto& impl = client_->impl();
  impl.post([&impl, t = t_]() { impl.finish(*t, t->abort_reason); });
}

Task<Expected<bool, Failure>> Exchange::write(Bytes chunk) {
  auto t = t_;
  for (;;) {
    bool queued = false, wake_curl = false;
    {
      std::lock_guard lock(t->m);
      if (t->done) {
        if (t->failure) co_return unexpected(*t->failure);
        co_return false;
      }
      if (t->up_bytes < up_limit) {
        queue(*t, std::move(chunk));
        queued = true;
        // curl waits for a full batch (or the end of the body, or a while).
        if (t->up_paused && (t->up_bytes >= buffer_size || Clock::now() - t->up_since >= batch_wait)) {
          t->up_paused = false;
          t->last_activity = Clock::now();
          wake_curl = true;
        }
      }
    }
    if (queued) {
      if (wake_curl) {
        auto& impl = client_->impl();
        impl.post([&impl, t]() { impl.resume(*t); });
      }
      co_return true;
    }
    if (!co_await wait_for(t, [&] { return t->up_bytes < up_limit || t->done; }))
      co_return unexpected(cancelled());
  }
}

void Exchange::finish_body() {
  bool was_paused;
  {
    std::lock_guard lock(t_->m);
    t_->up_done = true;
    was_paused = t_->up_paused;
    t_->up_paused = false;
    if (was_paused) t_->last_activity = Clock::now();
  }
  if (was_paused) {
    auto& impl = client_->impl();
    impl.post([&impl, t = t_]() { impl.resume(*t); });
  }
}

void Exchange::abort(Failure why) {
  {
    std::lock_guard lock(t_->m);
    if (t_->done || t_->abort_reason) return;
    t_->abort_reason = std::move(why);
  }
  auto& impl = client_->impl();
  impl.post([&impl, t = t_]() { impl.finish(*t, t->abort_reason); });
}

Task<Expected<void, Failure>> Exchange::head() {
  auto t = t_;
  if (!co_await wait_for(t, [&] { return t->head_done || t->done; })) co_return unexpected(cancelled());
  std::lock_guard lock(t->m);
  if (t->head_done) co_return Expected<void, Failure>();
  co_return unexpected(t->failure.value_or(Failure{"the server sent no response headers", std::nullopt}));
}

unsigned Exchange::status() const {
  std::lock_guard lock(t_->m);
  return t_->status;
}

const Headers& Exchange::headers() const {
  // Written only before head_done, which head() has waited for.
  return t_->headers;
}

void Exchange::limit_body(std::uint64_t max) {
  {
    std::lock_guard lock(t_->m);
    t_->body_limit = max;
    if (t_->done || t_->abort_reason || t_->received <= max) return;
    t_->abort_reason = too_large(max);
  }
  auto& impl = client_->impl();
  impl.post([&impl, t = t_]() { impl.finish(*t, t->abort_reason); });
}

Task<Expected<std::optional<Bytes>, Failure>> Exchange::read() {
  auto t = t_;
  // Buffers for what curl receives next, allocated here (see buffer_size):
  // one while the answer is short, which most are, all of them once it is not.
  std::size_t wanted;
  {
    std::lock_guard lock(t->m);
    const std::size_t target = t->received < buffer_size ? 1 : buffers;
    const std::size_t held = t->down.size() + t->down_spare.size();
    wanted = t->done || held >= target ? 0 : target - held;
  }
  if (wanted > 0) {
    std::vector<Bytes> fresh(wanted);
    for (auto& b : fresh) b.reserve(buffer_size);
    bool resume;
    {
      std::lock_guard lock(t->m);
      for (auto& b : fresh) t->down_spare.push_back(std::move(b));
      resume = t->down_paused && !t->done;
      if (resume) {
        t->down_paused = false;
        t->last_activity = Clock::now();
      }
    }
    if (resume) {
      auto& impl = client_->impl();
      impl.post([&impl, t]() { impl.resume(*t); });
    }
  }
  if (!co_await wait_for(t, [&] { return !t->down.empty() || t->done; })) co_return unexpected(cancelled());
  std::lock_guard lock(t->m);
  if (!t->down.empty()) {
    std::optional<Bytes> chunk(std::move(t->down.front()));
    t->down.pop_front();
    co_return chunk;
  }
  if (t->failure) co_return unexpected(*t->failure);
  co_return std::optional<Bytes>();
}

Task<Expected<Bytes, Failure>> Exchange::read_all(std::uint64_t max) {
  limit_body(max);
  Bytes all;
  for (;;) {
    auto chunk = co_await read();
    if (!chunk) co_return unexpected(std::move(chunk).error());
    if (!*chunk) co_return all;
    if ((*chunk)->size() > max - all.size()) co_return unexpected(too_large(max));
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const Options& Client::options() const { return impl_->options; }

Expected<std::shared_ptr<Client>, Failure> Client::make(Options options) {
  CURLcode init = CURLE_OK;
  std::call_once(curl_init_once, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return unexpected(Failure{"cannot initialise libcurl", curl_easy_strerror(init)});
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->multi = curl_multi_init();
  if (!impl->multi) return unexpected(Failure{"cannot create the HTTP client", std::nullopt});
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::make_shared<Client>(std::move(impl));
}

std::unique_ptr<Exchange> Client::start(Request request) {
  auto t = std::make_shared<Exchange::Transfer>();
  t->limits = impl_->options.limits;
  t->kind = request.body_kind;
  t->last_activity = Clock::now();
  auto exchange = std::make_unique<Exchange>(shared_from_this(), t);

  // libcurl sends header lines as given: a line break in a value (a file
  // name in X-Copy-Source, say) would smuggle in headers of its own. The value
  // itself stays out of the message, since it may be the token.
  for (const auto& h : request.headers) {
    if (!header_safe(h.name) || !header_safe(h.value)) {
      t->done = true;
      t->failure = Failure{fmt::format("invalid value for request header {}", h.name), std::nullopt};
      return exchange;
    }
  }

  CURL* easy = curl_easy_init();
  if (!easy) {
    t->done = true;
    t->failure = Failure{"cannot create a transfer", std::nullopt};
    return exchange;
  }
  t->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->limits.connect.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, curl_buffer);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, curl_buffer);
  if (impl_->options.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Through a tunnelling proxy, its "200 Connection established" would
  // otherwise read as the server's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  bool has_content_type = false;
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    if (iequals(h.name, "content-type")) has_content_type = true;
    list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  }
  // An empty value removes the header curl would add by itself.
  list = curl_slist_append(list, "Expect:");

  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body_kind == Body::None) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.body_kind == Body::None && method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    if (request.body_kind == Body::None) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_send);
      curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
      if (request.body_kind == Body::Fixed) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        t->up_done = true;
        if (!request.body.empty()) {
          t->up_bytes = request.body.size();
          t->up.push_back(std::move(request.body));
        }
      } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        // Bytes in hand at the start go first; a body complete already is
        // taken whole by curl's first call, with no wait for a writer.
        if (!request.body.empty()) {
          t->up_since = Clock::now();
          t->up_bytes = request.body.size();
          t->up.push_back(std::move(request.body));
        }
        t->up_done = request.body_complete;
      }
    }
  }
  if (request.body_kind == Body::None || (request.body_kind == Body::Fixed && t->up_bytes == 0))
    t->mark_body_sent();
  t->slist = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  auto& impl = *impl_;
  impl.post([&impl, t]() {
    std::optional<Failure> aborted;
    {
      std::lock_guard lock(t->m);
      if (t->done) return;
      aborted = t->abort_reason;
      t->last_activity = Clock::now();
    }
    if (aborted) {
      impl.finish(*t, aborted);
      return;
    }
    if (curl_multi_add_handle(impl.multi, t->easy) != CURLM_OK) {
      impl.finish(*t, Failure{"cannot start the transfer", std::nullopt});
      return;
    }
    impl.active.emplace(t->easy, t);
  });
  return exchange;
}

}  // namespace korvel_core::remote::http
