#include "korvel_core/remote/sftp/connection.hpp"

#include <libssh/server.h>  // ssh_send_keepalive, which clients use too
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include "korvel_core/remote/sftp/packets.hpp"
#include "korvel_core/remote/sftp/user_files.hpp"
#include "ssh.hpp"

namespace korvel_core::remote::sftp {
namespace {

using error::Error;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Far more than any answer to the requests this client sends (a READ asks
// for at most 256 KiB), small enough that a broken length cannot make us
// buffer without bound.
constexpr std::uint32_t max_packet = 4u << 20;
// libssh lets the server send as much as a read asks for (its channel window
// grows to the size of the read), so this is also what may be on the way to
// us at once: enough for a few hundred MB/s at a 10 ms round trip.
constexpr std::size_t read_buffer = 2u << 20;
// How long the end of a connection may wait for the goodbye to leave.
constexpr milliseconds goodbye_limit{500};

std::string seconds(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

int poll_timeout(Clock::time_point now, Clock::time_point deadline) {
  if (deadline <= now) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

struct Connection::Impl {
  Target target;
  Clocks clocks;
  std::shared_ptr<Receiver> receiver;
  Done done;
  int wake_fd = -1;

  // Shared with the callers.
  std::mutex m;
  std::deque<Bytes> outbox;
  bool stop = false;        // the owner has gone
  bool disconnect = false;  // sign-out asked for a disconnect
  std::atomic<bool> ended{false};
  // The thread is (about to be) parked in poll: senders must wake it.
  std::atomic<bool> parked{false};

  // The I/O thread's own.
  ssh::Session session;
  ssh::Channel channel;
  std::deque<Bytes> sending;
  std::size_t sent_bytes = 0;  // of sending.front()
  Bytes inbox;
  std::size_t inbox_start = 0;
  Clock::time_point last_server;   // last sign of life from the server
  Clock::time_point last_request;  // last request sent
  Clock::time_point answer_clock;  // last answer, or when requests started waiting
  unsigned keepalives = 0;         // sent since the server's last sign of life
  // libssh counts the packets it reads, wherever it happens to read them.
  ssh_counter_struct socket_counter{};
  ssh_counter_struct packet_counter{};
  std::uint64_t packets_seen = 0;
  std::uint64_t awaited = 0;       // requests sent and not yet answered

  Impl(Target t, Clocks c, std::shared_ptr<Receiver> r, Done d)
      : target(std::move(t)), clocks(c), receiver(std::move(r)), done(std::move(d)) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  bool stopping() {
    std::lock_guard lock(m);
    return stop;
  }

  // Notes the server's last sign of life: any packet libssh has read since
  // the last look.
  void note_packets() {
    if (packet_counter.in_packets != packets_seen) {
      packets_seen = packet_counter.in_packets;
      last_server = Clock::now();
      keepalives = 0;
    }
  }

  // Closes the channel and sends the disconnect message, so that the
  // server sees the session end rather than the connection drop.
  void say_goodbye();

  void run();
  Expected<void, Error> setup();
  Expected<void, Error> wait_setup();
  Error pump();
  std::optional<Error> feed(const std::uint8_t* data, std::size_t n);
  // Polls the socket and the wake-up, at most until `deadline`.
  void wait(Clock::time_point deadline);
};

void Connection::Impl::run() {
  last_server = last_request = answer_clock = Clock::now();
  auto ready = setup();
  if (!ready) {
    // ssh_disconnect frees the session's channels: ours goes first.
    channel.reset();
    if (session) ssh::disconnect(session.get(), goodbye_limit);
    session.reset();
    ended = true;
    auto d = std::move(done);
    d(unexpected(ready.error()));
    receiver->closed(ready.error());
    return;
  }
  {
    auto d = std::move(done);
    d(Expected<void, Error>());
  }
  const Error why = pump();
  say_goodbye();
  channel.reset();
  session.reset();
  ended = true;
  receiver->closed(why);
}

void Connection::Impl::say_goodbye() {
  if (ssh_is_connected(session.get())) ssh_channel_close(channel.get());
  // ssh_disconnect frees the session's channels: ours goes first.
  channel.reset();
  ssh::disconnect(session.get(), goodbye_limit);
}

void Connection::Impl::wait(Clock::time_point deadline) {
  // Parked first, then a last look: a packet queued after the look finds
  // the flag set and wakes the poll.
  parked = true;
  {
    std::lock_guard lock(m);
    if (!outbox.empty() || stop || disconnect) {
      parked = false;
      return;
    }
  }
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
  nfds_t count = 1;
  const socket_t fd = ssh_get_fd(session.get());
  auto now = Clock::now();
  int timeout = poll_timeout(now, deadline);
  if (fd != SSH_INVALID_SOCKET) {
    short events = POLLIN;
    if (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) events |= POLLOUT;
    fds[1] = {fd, events, 0};
    count = 2;
  } else {
    // No socket yet: look again shortly.
    timeout = std::min(timeout, 10);
  }
  const int rc = ::poll(fds, count, timeout);
  parked = false;
  if (rc > 0 && (fds[0].revents & POLLIN)) {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
  }
}

Expected<void, Error> Connection::Impl::wait_setup() {
  note_packets();
  const auto deadline = last_server + clocks.silence_limit();
  wait(deadline);
  if (stopping()) return unexpected(Error::from_ssh("the connection attempt was abandoned"));
  if (Clock::now() >= last_server + clocks.silence_limit())
    return unexpected(Error::ssh_unreached(
        fmt::format("no answer from the server for {}", seconds(clocks.silence_limit()))));
  return {};
}

Expected<void, Error> Connection::Impl::setup() {
  auto made = ssh::new_session(target);
  if (!made) return unexpected(made.error());
  session = std::move(*made);
  auto* s = session.get();
  ssh_set_counters(s, &socket_counter, &packet_counter);

  for (;;) {
    const int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    // Refused, a name that does not resolve, no route, or a handshake that
    // broke off: no SSH connection to sign in on.
    if (rc != SSH_AGAIN) return unexpected(Error::ssh_unreached(ssh::error_text(s)));
    if (auto w = wait_setup(); !w) return w;
  }

  Verifier verifier{target.host, known_hosts_file(target.ssh_dir), target.port, target.insecure};
  const auto key = ssh::host_key(s);
  const auto verdict = key ? verifier.check_host_key(*key) : Verdict::Unknown;
  if (verdict == Verdict::Changed) return unexpected(Error::changed_host_key());
  if (verdict != Verdict::Accepted) return unexpected(Error::unknown_host_key());

  const ssh::Wait wait_fn = [this] { return wait_setup(); };
  auto signed_in = ssh::sign_in(s, target.user, key_files(target.ssh_dir), wait_fn);
  if (!signed_in) return unexpected(signed_in.error());
  if (!*signed_in) return unexpected(Error(error::NotAuthenticated{}));

  channel.reset(ssh_channel_new(s));
  if (!channel) return unexpected(Error::from_ssh(ssh::error_text(s)));
  for (;;) {
    const int rc = ssh_channel_open_session(channel.get());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return unexpected(Error::from_ssh(ssh::error_text(s)));
    if (auto w = wait_setup(); !w) return w;
  }
  for (;;) {
    const int rc = ssh_channel_request_subsystem(channel.get(), "sftp");
    if (rc == SSH_OK) break;
    // The request went out; a refusal means there is no SFTP server to start.
    if (rc != SSH_AGAIN) return unexpected(Error::from_sftp("the server refused the sftp subsystem"));
    if (auto w = wait_setup(); !w) return w;
  }
  return {};
}

std::optional<Error> Connection::Impl::feed(const std::uint8_t* data, std::size_t n) {
  inbox.insert(inbox.end(), data, data + n);
  for (;;) {
    const std::size_t have = inbox.size() - inbox_start;
    if (have < 4) break;
    const std::uint32_t len = packets::packet_length(std::span<const std::uint8_t, 4>(inbox.data() + inbox_start, 4));
    if (len == 0 || len > max_packet)
      return Error::from_sftp(fmt::format("bad packet length {} from the server", len));
    if (have < 4 + std::size_t(len)) break;
    if (awaited > 0) --awaited;
    answer_clock = Clock::now();
    if (auto bad = receiver->packet(std::span<const std::uint8_t>(inbox.data() + inbox_start + 4, len)))
      return bad;
    inbox_start += 4 + len;
  }
  if (inbox_start == inbox.size()) {
    inbox.clear();
    inbox_start = 0;
  } else if (inbox_start > inbox.size() / 2) {
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(inbox_start));
    inbox_start = 0;
  }
  return std::nullopt;
}

Error Connection::Impl::pump() {
  auto* s = session.get();
  auto* ch = channel.get();
  std::vector<std::uint8_t> buf(read_buffer);
  bool woken = true;
  const auto lost = [&] { return Error::from_sftp(fmt::format("the connection was lost: {}", ssh::error_text(s))); };
  for (;;) {
    {
      std::lock_guard lock(m);
      if (stop) return Error::from_sftp("the session was closed");
      if (disconnect) return Error::from_sftp("the session was closed by sign-out");
      while (!outbox.empty()) {
        sending.push_back(std::move(outbox.front()));
        outbox.pop_front();
      }
    }
    bool progress = false;
    // Every libssh call here may take packets off the socket and keep them:
    // answers in the channel's buffer, a window adjustment that lets the
    // next write through. A poll of the socket no longer sees those, so a
    // round that took any packet is followed by another before the thread
    // parks.
    const auto packets_before = packet_counter.in_packets;

    while (!sending.empty()) {
      auto& front = sending.front();
      const int n = ssh_channel_write(ch, front.data() + sent_bytes, static_cast<std::uint32_t>(front.size() - sent_bytes));
      if (n == SSH_ERROR) return lost();
      if (n <= 0) break;
      progress = true;
      sent_bytes += static_cast<std::size_t>(n);
      if (sent_bytes == front.size()) {
        sending.pop_front();
        sent_bytes = 0;
        const auto now = Clock::now();
        last_request = now;
        if (awaited++ == 0) answer_clock = now;
      }
    }

    for (;;) {
      // A read that does not wait (time-out 0), over the whole buffer.
      const int n = ssh_channel_read_timeout(ch, buf.data(), static_cast<std::uint32_t>(buf.size()), 0, 0);
      if (n == SSH_ERROR) return lost();
      if (n <= 0) break;
      progress = true;
      if (auto bad = feed(buf.data(), static_cast<std::size_t>(n))) return *bad;
    }
    // Whatever the server writes to the channel's error stream is dropped,
    // so it never fills the channel window; looked at once per wake-up,
    // since every look may cost a system call.
    if (woken) {
      woken = false;
      for (;;) {
        const int n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<std::uint32_t>(buf.size()), 1);
        if (n == SSH_ERROR) return lost();
        if (n <= 0) break;
        progress = true;
      }
    }
    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) return Error::from_sftp("the server closed the channel");
    if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return lost();

    note_packets();
    const auto now = Clock::now();
    const auto silent = now - last_server;
    if (silent >= clocks.silence_limit())
      return Error::from_sftp(fmt::format("no answer from the server for {}", seconds(clocks.silence_limit())));
    if (silent >= clocks.keepalive_interval * (keepalives + 1)) {
      ++keepalives;
      ssh_send_keepalive(s);
      progress = true;
    }
    if (now - std::max(last_server, last_request) >= clocks.inactivity)
      return Error::from_sftp(fmt::format("the connection was idle for {}", seconds(clocks.inactivity)));
    if (awaited > 0 && now - answer_clock >= clocks.answer)
      return Error::from_sftp(fmt::format("no answer from the SFTP server for {}", seconds(clocks.answer)));
    if (progress || packet_counter.in_packets != packets_before) continue;

    auto deadline = std::min({last_server + clocks.keepalive_interval * (keepalives + 1),
                              std::max(last_server, last_request) + clocks.inactivity});
    if (awaited > 0) deadline = std::min(deadline, answer_clock + clocks.answer);
    wait(deadline);
    woken = true;
  }
}

std::shared_ptr<Connection> Connection::start(Target target, Clocks clocks, std::shared_ptr<Receiver> receiver,
                                              Done done) {
  auto impl = std::make_shared<Impl>(std::move(target), clocks, std::move(receiver), std::move(done));
  std::shared_ptr<Connection> c(new Connection(impl));
  c->thread_ = std::thread([impl] { impl->run(); });
  return c;
}

Connection::~Connection() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stop = true;
  }
  impl_->wake();
  if (thread_.joinable()) {
    // The last owner may let go from the I/O thread itself (inside a
    // receiver call): that thread finishes on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Connection::send(std::vector<std::uint8_t> packet) {
  if (impl_->ended) return;
  {
    std::lock_guard lock(impl_->m);
    impl_->outbox.push_back(std::move(packet));
  }
  // A busy thread takes the packet on its next round without a wake-up.
  if (impl_->parked) impl_->wake();
}

bool Connection::closed() const { return impl_->ended; }

Expected<void, Error> Connection::disconnect() {
  if (impl_->ended) return unexpected(Error::from_ssh("the connection has already ended"));
  {
    std::lock_guard lock(impl_->m);
    impl_->disconnect = true;
  }
  impl_->wake();
  return {};
}

}  // namespace korvel_core::remote::sftp
