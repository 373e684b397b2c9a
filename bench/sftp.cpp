// Reading and writing a large file through the SFTP client against a real
// sshd on loopback, beside OpenSSH's own `sftp` command doing the same get
// and put in the same run; once directly and once through a small proxy that
// holds every byte back for 5 ms each way (a 10 ms round trip). The summary
// at the end gives the client's throughput as a share of OpenSSH's. The
// "backend" runs do the same through the SFTP backend's whole download
// (4096-byte chunks written to a local file, as the engine's download does)
// and its upload (a file stream, a temporary file and a rename).
//
// Every file lives in memory (/dev/shm), so that the disk's write-back does
// not decide the figures. KORVEL_BENCH_SFTP_MIB sets the file size (default
// 256). Needs root (sshd).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/fd.hpp"
#include "korvel_core/file_stream.hpp"
#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "korvel_core/remote/sftp/transfer.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace packets = korvel_core::remote::sftp::packets;
using korvel_core::remote::sftp::Client;
using korvel_core::remote::sftp::FileReader;
using korvel_core::remote::sftp::FileWriter;
using korvel_core::remote::sftp::Target;
using Clock = std::chrono::steady_clock;

// Forwards every connection to a port, holding each piece of data back for a
// fixed delay in each direction.
class DelayProxy {
 public:
  DelayProxy(std::uint16_t target, std::chrono::milliseconds one_way) : target_(target), delay_(one_way) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port zero in `a`, left there by value-initialisation, lets the kernel choose a free loopback
    // port. getsockname then writes the chosen port back into `a`, and `len` must hold its size on
    // entry.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("proxy: cannot listen");
    port_ = ntohs(a.sin_port);
    // The acceptor starts last, once `listener_` and `port_` are set, because accept_loop reads
    // `listener_` from its own thread.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Shutting the listener down makes the blocked accept4 fail, so accept_loop returns and can be
  // joined. After that no thread adds to `pumps_`, and the lock taken below is uncontended.
  // Sockets are closed only after every pump has been joined, so no pump ever uses a closed
  // descriptor.
  ~DelayProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(m_);
    // Each join waits for its direction's stream to end, so a connection whose peers are still
    // open keeps the destructor waiting.
    for (auto& t : pumps_) t.join();
    for (int fd : sockets_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  // One Queue per direction is shared by exactly one reader thread and one writer thread. Each
  // item pairs a chunk with the earliest time it may be sent.
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::vector<char>>> items;  // an empty item ends the stream
  };

  // Each accepted client gets its own new connection to the target port. If that connect fails,
  // both descriptors are closed and the next client is awaited. accept4 fails only once the
  // destructor shuts the listener down, and that ends the loop.
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Nagle's algorithm is turned off on both legs so small SSH packets are not held back on top
      // of the queue's fixed delay.
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // `m_` guards `pumps_` and `sockets_`, and relay appends to `pumps_`, so both relays must
      // run under this lock.
      std::lock_guard lock(m_);
      sockets_.push_back(client);
      sockets_.push_back(server);
      // Two relays per connection, one for each direction, make four pump threads per connection.
      relay(client, server);
      relay(server, client);
    }
  }

  // One direction: a reader stamps what arrives, a writer passes it on once
  // its time has come. The end of the stream is passed on as a half-close.
  void relay(int from, int to) {
    // Both pump threads hold the queue through shared_ptr, so it lives until the last of them
    // ends.
    auto q = std::make_shared<Queue>();
    pumps_.emplace_back([this, from, q] {
      // Each read, of up to 256 KiB, becomes one queued item stamped with its arrival time plus
      // the delay. The delay is therefore applied per chunk, and chunks keep their order.
      std::vector<char> buf(256 * 1024);
      for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        std::lock_guard lock(q->m);
        // A read of zero (end of stream) or an error queues an empty item. The writer treats that
        // as the end, and the reader stops.
        q->items.emplace_back(Clock::now() + delay_, n > 0 ? std::vector<char>(buf.begin(), buf.begin() + n)
                                                           : std::vector<char>());
        q->cv.notify_one();
        if (n <= 0) return;
      }
    });
    pumps_.emplace_back([from, to, q] {
      for (;;) {
        std::unique_lock lock(q->m);
        // The predicate covers items queued before the wait began as well as spurious wake-ups.
        q->cv.wait(lock, [&] { return !q->items.empty(); });
        auto [due, data] = std::move(q->items.front());
        q->items.pop_front();
        // The lock is released before sleeping so the reader keeps stamping new data meanwhile.
        // Delays then overlap instead of adding up: chunks arriving at 0 ms and 1 ms leave at 5 ms
        // and 6 ms, not at 5 ms and 10 ms.
        lock.unlock();
        std::this_thread::sleep_until(due);
        // The end is passed on as a half-close, so the peer sees end of stream in this direction
        // while the other direction keeps flowing.
        if (data.empty()) {
          ::shutdown(to, SHUT_WR);
          ::shutdown(from, SHUT_RD);
          return;
        }
        // If forwarding fails, reading on the source socket is shut down and this writer ends.
        if (!korvel_core::write_full(to, std::string_view(data.data(), data.size()))) {
          ::shutdown(from, SHUT_RD);
          return;
        }
      }
    });
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> pumps_;
  std::vector<int> sockets_;  // closed once every relay has ended
};

// One process-wide state, built in main before any benchmark runs. `seconds` is filled by record
// and read by the summary.
struct Setup {
  std::unique_ptr<korvel_test::Sshd> server;
  std::unique_ptr<DelayProxy> proxy;
  // Points at a TempDir in main's frame, so it is valid only while main runs.
  korvel_test::TempDir* home = nullptr;
  fs::path ssh_dir;
  fs::path data;   // in memory, readable and writable by the server's user
  fs::path local;  // the upload source
  std::uint64_t size = 0;
  // Seconds per transfer, by benchmark name.
  std::map<std::string, double> seconds;
};

// A function-local static, built on first use. main calls it before anything else does.
Setup& setup() {
  static Setup s;
  return s;
}

// Any nonzero round trip routes through the proxy, whose delay main fixes at 5 ms each way, so the
// value only picks the route.
std::uint16_t port_for(int rtt_ms) { return rtt_ms ? setup().proxy->port() : setup().server->port(); }

// The 1 MiB block is filled once and written repeatedly, with the last write cut to what remains.
// For example, 2.5 MiB is written as 1, 1 and 0.5 MiB.
void write_file(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::uint64_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

// Each call uses a fresh io_context. run() returns only when no work is left, so the coroutine has
// finished by then and anything it captured by reference is up to date.
template <typename F>
void run(F coroutine) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, coroutine(), boost::asio::detached);
  ctx.run();
}

// Returns null when the connection fails, and every caller checks for that.
std::shared_ptr<Client> connect(int rtt_ms) {
  std::shared_ptr<Client> client;
  run([&]() -> boost::asio::awaitable<void> {
    // Named: g++ 12 destroys temporaries of a co_await expression twice.
    Target target{"127.0.0.1", port_for(rtt_ms), korvel_test::login_name(), setup().ssh_dir, false};
    auto made = co_await Client::connect(std::move(target));
    if (made) client = *made;
  });
  return client;
}

// OpenSSH's client in batch mode, with the same key and known_hosts and
// nothing of the invoking user's own configuration.
bool openssh_sftp(int rtt_ms, const std::string& command) {
  // The batch file in the temporary home is rewritten on each call, and `sftp -b` reads its
  // commands from it. The command succeeds only if the program exits with zero.
  const auto batch = setup().home->path() / "batch";
  {
    std::ofstream out(batch);
    out << command << "\n";
  }
  const auto& dir = setup().ssh_dir;
  // StrictHostKeyChecking with the known_hosts file that main extends makes the proxy's port
  // accepted as well. BatchMode keeps the command from ever prompting.
  return korvel_test::run_program({"/usr/bin/sftp", "-q", "-b", batch.string(), "-F", "/dev/null", "-P",
                                   std::to_string(port_for(rtt_ms)), "-o",
                                   "IdentityFile=" + (dir / "id_ed25519").string(), "-o", "IdentitiesOnly=yes",
                                   "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(), "-o",
                                   "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-o",
                                   "BatchMode=yes", korvel_test::login_name() + "@127.0.0.1"}) == 0;
}

// Bytes processed are iterations × file size, so the library reports throughput. `seconds` stores
// the mean wall time per transfer under its label; for example, a total of 2.5 s over 5 iterations
// gives 0.5 s.
void record(benchmark::State& state, const std::string& name, Clock::duration total) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().size));
  setup().seconds[name] = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
}

// Produces keys such as "get/client/rtt_ms:10", which main rebuilds the same way to find each
// pair.
std::string label(const char* what, int rtt_ms) { return std::string(what) + "/rtt_ms:" + std::to_string(rtt_ms); }

// Each transfer makes its own connection, as each `sftp` command does.
void ClientGet(benchmark::State& state) {
  const int rtt = static_cast<int>(state.range(0));
  const auto target = setup().data / "get-client";
  // Time is summed by hand and covers connecting, transferring and tearing down, matching what a
  // whole `sftp` run costs.
  Clock::duration total{};
  for (auto _ : state) {
    const auto began = Clock::now();
    auto client = connect(rtt);
    // Returning here skips record, so this label never reaches `seconds` and the summary drops its
    // row.
    if (!client) return state.SkipWithError("cannot connect");
    std::uint64_t got = 0;
    run([&]() -> boost::asio::awaitable<void> {
      const auto source = (setup().data / "src.bin").string();
      auto handle = co_await client->open(source, packets::open_flags::read);
      if (!handle) co_return;
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      FileReader reader(client, *handle);
      for (;;) {
        auto chunk = co_await reader.next();
        // The loop stops on an error or when the reader yields an empty value at the end of the
        // file.
        if (!chunk || !*chunk) break;
        if (::write(fd, (*chunk)->data(), (*chunk)->size()) != static_cast<ssize_t>((*chunk)->size())) break;
        got += (*chunk)->size();
      }
      ::close(fd);
      co_await client->close(*handle);
    });
    // The client is released inside the timed span, so its teardown counts.
    client.reset();
    total += Clock::now() - began;
    // Only the byte count is checked, against the file size.
    if (got != setup().size) state.SkipWithError("short download");
  }
  record(state, label("get/client", rtt), total);
}

void OpenSshGet(benchmark::State& state) {
  const int rtt = static_cast<int>(state.range(0));
  const auto target = setup().data / "get-openssh";
  Clock::duration total{};
  for (auto _ : state) {
    const auto began = Clock::now();
    // The time includes starting the process, connecting and transferring.
    if (!openssh_sftp(rtt, "get " + (setup().data / "src.bin").string() + " " + target.string()))
      state.SkipWithError("sftp failed");
    total += Clock::now() - began;
  }
  record(state, label("get/openssh", rtt), total);
}

void ClientPut(benchmark::State& state) {
  const int rtt = static_cast<int>(state.range(0));
  Clock::duration total{};
  for (auto _ : state) {
    const auto began = Clock::now();
    auto client = connect(rtt);
    if (!client) return state.SkipWithError("cannot connect");
    bool ok = false;
    run([&]() -> boost::asio::awaitable<void> {
      const auto target = (setup().data / "put-client.bin").string();
      auto handle = co_await client->open(target, packets::open_flags::write | packets::open_flags::create |
                                                      packets::open_flags::truncate);
      if (!handle) co_return;
      const int fd = ::open(setup().local.c_str(), O_RDONLY | O_CLOEXEC);
      FileWriter writer(client, *handle);
      // The local file is fed to the writer in 256 KiB reads, and a read of zero or less ends the
      // loop.
      std::vector<std::uint8_t> buf(256 * 1024);
      bool failed = false;
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        if (!co_await writer.write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)))) {
          failed = true;
          break;
        }
      }
      ::close(fd);
      auto finished = co_await writer.finish();
      auto closed = co_await client->close(*handle);
      // Success needs every write, the finish and the close of the handle to succeed.
      ok = !failed && finished && closed;
    });
    client.reset();
    total += Clock::now() - began;
    // The file size on the server's side confirms that the whole file arrived.
    if (!ok || fs::file_size(setup().data / "put-client.bin") != setup().size)
      state.SkipWithError("upload failed");
  }
  record(state, label("put/client", rtt), total);
}

void OpenSshPut(benchmark::State& state) {
  const int rtt = static_cast<int>(state.range(0));
  Clock::duration total{};
  for (auto _ : state) {
    const auto began = Clock::now();
    if (!openssh_sftp(rtt, "put " + setup().local.string() + " " + (setup().data / "put-openssh.bin").string()))
      state.SkipWithError("sftp failed");
    total += Clock::now() - began;
  }
  record(state, label("put/openssh", rtt), total);
}

// The backend with a connection of its own for each transfer, its folder the
// benchmark's data folder (through a link in the server's starting folder).
korvel_core::remote::sftp::Sftp backend(int rtt_ms) {
  // "data" is the link that main creates in the server's files folder, pointing at the in-memory
  // folder.
  return korvel_core::remote::sftp::Sftp(
      korvel_core::remote::sftp::Address{"127.0.0.1", port_for(rtt_ms), korvel_test::login_name(), "data"},
      setup().ssh_dir, false);
}

void BackendGet(benchmark::State& state) {
  const int rtt = static_cast<int>(state.range(0));
  const auto target = setup().data / "get-backend";
  Clock::duration total{};
  for (auto _ : state) {
    const auto began = Clock::now();
    std::uint64_t got = 0;
    {
      // The backend lives only inside these braces, so it is destroyed before the clock is read
      // and its teardown is timed.
      const auto sftp = backend(rtt);
      run([&]() -> boost::asio::awaitable<void> {
        // "/src.bin" resolves inside the backend's folder, which is the data folder.
        auto download = co_await sftp.cat("/src.bin");
        if (!download) co_return;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (;;) {
          auto chunk = co_await download->body->next();
          if (!chunk || !*chunk) break;
          if (::write(fd, (*chunk)->data(), (*chunk)->size()) != static_cast<ssize_t>((*chunk)->size())) break;
          got += (*chunk)->size();
        }
        ::close(fd);
      });
    }
    total += Clock::now() - began;
    if (got != setup().size) state.SkipWithError("short download");
  }
  record(state, label("get/backend", rtt), total);
}

void BackendPut(benchmark::State& state) {
  const int rtt = static_cast<int>(state.range(0));
  Clock::duration total{};
  for (auto _ : state) {
    const auto began = Clock::now();
    bool ok = false;
    {
      const auto sftp = backend(rtt);
      run([&]() -> boost::asio::awaitable<void> {
        auto body = korvel_core::file_stream(setup().local);
        if (!body) co_return;
        auto saved = co_await sftp.save("/put-backend.bin", std::move(*body), std::nullopt);
        ok = saved.has_value();
      });
    }
    total += Clock::now() - began;
    // As in ClientPut, the size on disk confirms the upload beyond the returned value.
    if (!ok || fs::file_size(setup().data / "put-backend.bin") != setup().size) state.SkipWithError("upload failed");
  }
  record(state, label("put/backend", rtt), total);
}

// Each pair runs back to back, so both meet much the same machine load.
#define KORVEL_SFTP_PAIR(mine, theirs, rtt)                                                      \
  BENCHMARK(mine)->Arg(rtt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5); \
  BENCHMARK(theirs)->Arg(rtt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)
// Each pair runs five iterations per round trip. The backend pairs run OpenSshGet and OpenSshPut
// again at 0 ms, and each rerun replaces the earlier entry under the same label, so a backend is
// compared with the OpenSSH run beside it. Backends have no 10 ms run, so those summary rows are
// skipped.
KORVEL_SFTP_PAIR(ClientGet, OpenSshGet, 0);
KORVEL_SFTP_PAIR(ClientGet, OpenSshGet, 10);
KORVEL_SFTP_PAIR(ClientPut, OpenSshPut, 0);
KORVEL_SFTP_PAIR(ClientPut, OpenSshPut, 10);
KORVEL_SFTP_PAIR(BackendGet, OpenSshGet, 0);
KORVEL_SFTP_PAIR(BackendPut, OpenSshPut, 0);

}  // namespace

// Order matters here: sshd first, then the proxy aimed at its port, the client's keys, a
// known_hosts entry for the proxy, and the data folder with its link and files. Benchmarks and the
// summary follow, then teardown.
int main(int argc, char** argv) {
  auto& s = setup();
  const char* mib = std::getenv("KORVEL_BENCH_SFTP_MIB");
  // The value is in MiB. For example, 64 gives 64 << 20 = 67108864 bytes; unset gives 256 MiB, and
  // a non-numeric value gives 0.
  s.size = static_cast<std::uint64_t>(mib ? std::atoll(mib) : 256) << 20;
  korvel_test::TempDir home;
  s.home = &home;
  s.server = std::make_unique<korvel_test::Sshd>();
  s.proxy = std::make_unique<DelayProxy>(s.server->port(), std::chrono::milliseconds(5));
  s.ssh_dir = home / ".ssh";
  s.server->prepare_client(s.ssh_dir);
  {
    std::ofstream known(s.ssh_dir / "known_hosts", std::ios::app);
    // This entry ties the proxy's port to the server's host key, so both clients accept the server
    // when reached through the proxy.
    known << "[127.0.0.1]:" << s.proxy->port() << " " << s.server->host_key("ed25519") << "\n";
  }
  char templ[] = "/dev/shm/korvel-bench-sftp-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  s.data = templ;
  // Full permissions let the server's user, who may not be the invoking one, create files here.
  fs::permissions(s.data, fs::perms::all);
  fs::create_symlink(s.data, s.server->files() / "data");
  s.local = s.data / "local.bin";
  write_file(s.local, s.size);
  write_file(s.data / "src.bin", s.size);
  std::printf("transfers of %llu MiB\n", static_cast<unsigned long long>(s.size >> 20));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The ratio is OpenSSH's seconds over ours, so above 1 means ours is faster. For example, 0.6 s
  // against 0.5 s gives 1.20, and 256 MiB in 0.5 s gives about 537 MB/s.
  std::printf("\nthroughput as a share of OpenSSH's sftp:\n");
  for (const char* who : {"client", "backend"}) {
    for (const char* way : {"get", "put"}) {
      for (int rtt : {0, 10}) {
        const auto mine = s.seconds.find(label((std::string(way) + "/" + who).c_str(), rtt));
        const auto theirs = s.seconds.find(label((std::string(way) + "/openssh").c_str(), rtt));
        // A row is skipped if either side was never recorded, for example a backend at 10 ms or a
        // benchmark that could not connect.
        if (mine == s.seconds.end() || theirs == s.seconds.end()) continue;
        std::printf("  %s %s, %2d ms round trip: %.2f (%s %.0f MB/s, sftp %.0f MB/s)\n", who, way, rtt,
                    theirs->second / mine->second, who, static_cast<double>(s.size) / mine->second / 1e6,
                    static_cast<double>(s.size) / theirs->second / 1e6);
      }
    }
  }
  // The proxy goes first: its destructor joins its threads while sshd still runs. The in-memory
  // data is then removed.
  s.proxy.reset();
  s.server.reset();
  fs::remove_all(s.data);
  return 0;
}
