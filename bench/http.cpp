// Large transfers through the Quorvanta client beside the curl command line
// doing the same transfer, both as fresh processes, as a user runs them.
//
// Every measurement spawns a new process: the client is this program started
// again in a child mode that makes one transfer and exits, curl is spawned
// directly (no shell). Both are timed as whole processes, and their resource
// use (minor page faults, voluntary context switches, peak RSS) is read from
// the finished child. Client and curl runs alternate round by round, so a
// busy machine slows both alike, and each round gives one ratio (client
// throughput / curl throughput); the counters show the ratios' minimum,
// median and maximum, the label every round's.
//
// The peer is a small HTTP server in its own process that sends a file with
// sendfile and reads uploads into a discarding buffer, so neither direction
// is capped by the server's own speed.
//
// KORVEL_BENCH_HTTP_MIB: size of the timed transfers (default 1024).
// KORVEL_BENCH_HTTP_ROUNDS: client/curl rounds per direction (default 7).
// `bench_http --peer` runs the peer alone, for profiling the client by hand
// (`bench_http --child download|upload URL NAME|FILE SIZE`).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel_core/file_stream.hpp"
#include "korvel_core/remote/quorvanta.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view token = "bench-token";

// ---------------------------------------------------------------------------
// The client child: one transfer in a fresh process. Exit status 0 when the
// transfer completed with the expected size.

int child(int argc, char** argv) {
  using korvel_core::remote::quorvanta::Quorvanta;
  if (argc != 6) return 2;
  const std::string_view mode = argv[2];
  const std::string url = argv[3];
  const std::string name = argv[4];
  const std::uint64_t size = std::strtoull(argv[5], nullptr, 10);
  auto client = Quorvanta::make(url, std::string(token), false);
  if (!client) return 3;
  bool ok = false;
  boost::asio::io_context ctx;
  if (mode == "download") {
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          auto dl = co_await client->cat("/" + name);
          if (!dl) co_return;
          std::uint64_t got = 0;
          for (;;) {
            auto chunk = co_await dl->body->next();
            if (!chunk) break;
            if (!*chunk) co_return;
            got += (*chunk)->size();
          }
          ok = got == size;
        },
        boost::asio::detached);
  } else if (mode == "upload") {
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          auto body = korvel_core::file_stream(name);
          if (!body) co_return;
          auto saved = co_await client->save("/upload", std::move(*body), std::nullopt);
          ok = saved.has_value();
        },
        boost::asio::detached);
  } else {
    return 2;
  }
  ctx.run();
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The peer: GET sends the named file from the served folder, any other method
// discards its body (fixed length or chunked) and answers 200. The byte count
// of the last upload is left in shared memory for the parent to check.

struct PeerShared {
  std::atomic<std::uint64_t> uploaded{0};
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class Connection {
 public:
  Connection(int fd, const fs::path& root, PeerShared& shared)
      : fd_(fd), root_(root), shared_(shared), buf_(1 << 20) {}
  ~Connection() { ::close(fd_); }

  void serve() {
    while (request()) {
    }
  }

 private:
  // Makes at least one more byte available; false at the end of the stream.
  bool fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }

  std::optional<std::string> line() {
    for (;;) {
      std::string_view have(buf_.data() + begin_, end_ - begin_);
      if (auto nl = have.find("\r\n"); nl != std::string_view::npos) {
        std::string out(have.substr(0, nl));
        begin_ += nl + 2;
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  bool skip(std::uint64_t n, std::uint64_t& counted) {
    while (n > 0) {
      if (begin_ == end_ && !fill()) return false;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
      begin_ += take;
      n -= take;
      counted += take;
    }
    return true;
  }

  bool request() {
    auto start = line();
    if (!start || start->empty()) return false;
    const std::string method = start->substr(0, start->find(' '));
    const auto target_begin = start->find(' ') + 1;
    const std::string target = start->substr(target_begin, start->rfind(' ') - target_begin);
    std::optional<std::uint64_t> length;
    bool chunked = false, expect = false;
    for (;;) {
      auto h = line();
      if (!h) return false;
      if (h->empty()) break;
      const auto colon = h->find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(h->substr(0, colon));
      std::string value = h->substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding") chunked = lower(value).find("chunked") != std::string::npos;
      if (name == "expect") expect = true;
    }
    if (method == "GET") return download(target);
    if (expect && !send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    std::uint64_t got = 0;
    if (chunked) {
      for (;;) {
        auto size_line = line();
        if (!size_line) return false;
        const std::uint64_t n = std::strtoull(size_line->c_str(), nullptr, 16);
        if (n == 0) break;
        if (!skip(n, got)) return false;
        std::uint64_t crlf = 0;
        if (!skip(2, crlf)) return false;
      }
      for (;;) {  // trailers
        auto t = line();
        if (!t) return false;
        if (t->empty()) break;
      }
    } else if (length && !skip(*length, got)) {
      return false;
    }
    shared_.uploaded.store(got);
    return send_all(fd_,
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                    "Last-Modified: Mon, 07 Dec 2026 10:00:00 GMT\r\n\r\n");
  }

  bool download(const std::string& target) {
    // "...?path=%2Fname": the name after the last "%2F".
    const auto at = target.rfind("%2F");
    const fs::path file = root_ / (at == std::string::npos ? std::string("-") : target.substr(at + 3));
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return send_all(fd_, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    struct stat st {};
    ::fstat(in, &st);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    bool ok = send_all(fd_, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(size) + "\r\n\r\n");
    off_t offset = 0;
    while (ok && static_cast<std::uint64_t>(offset) < size) {
      ssize_t n = ::sendfile(fd_, in, &offset, size - static_cast<std::uint64_t>(offset));
      ok = n > 0;
    }
    ::close(in);
    return ok;
  }

  int fd_;
  const fs::path& root_;
  PeerShared& shared_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

[[noreturn]] void run_peer(int listener, const fs::path& root, PeerShared& shared) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, &root, &shared] { Connection(fd, root, shared).serve(); }).detach();
  }
}

// ---------------------------------------------------------------------------
// The parent: files, the peer, and the measurements.

struct Setup {
  fs::path base;
  fs::path root;  // served folder; also the upload sources
  std::uint64_t mib = 1024;
  int rounds = 7;
  int port = 0;
  pid_t peer = -1;
  PeerShared* shared = nullptr;
  std::string self;
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string url() { return "http://127.0.0.1:" + std::to_string(setup().port); }

std::string file_name(std::uint64_t mib) { return "data-" + std::to_string(mib); }

fs::path make_file(std::uint64_t mib) {
  const fs::path p = setup().root / file_name(mib);
  if (fs::exists(p)) return p;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return p;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long minflt = 0;
  long handoffs = 0;  // voluntary context switches: waits for another thread or the network
  long max_rss_kib = 0;
};

Run spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run r;
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  rusage use{};
  ::wait4(pid, &status, 0, &use);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.minflt = use.ru_minflt;
  r.handoffs = use.ru_nvcsw;
  r.max_rss_kib = use.ru_maxrss;
  return r;
}

Run client_download(std::uint64_t mib) {
  return spawn({setup().self, "--child", "download", url(), file_name(mib), std::to_string(mib << 20)});
}

Run curl_download(std::uint64_t mib) {
  return spawn({"curl", "-sS", "--fail", "-o", "/dev/null", "-H",
                "Authorization: Bearer " + std::string(token),
                url() + "/api/files/cat?path=%2F" + file_name(mib)});
}

bool upload_arrived(std::uint64_t mib) { return setup().shared->uploaded.exchange(0) == (mib << 20); }

Run client_upload(std::uint64_t mib) {
  auto r =
      spawn({setup().self, "--child", "upload", url(), make_file(mib).string(), std::to_string(mib << 20)});
  r.ok = r.ok && upload_arrived(mib);
  return r;
}

Run curl_upload(std::uint64_t mib) {
  // Chunked and without "Expect", as the client sends it.
  auto r = spawn({"curl", "-sS", "--fail", "-o", "/dev/null", "-X", "POST", "-T", make_file(mib).string(),
                  "-H", "Transfer-Encoding: chunked", "-H", "Expect:", "-H",
                  "Authorization: Bearer " + std::string(token), url() + "/api/files/cat?path=%2Fupload"});
  r.ok = r.ok && upload_arrived(mib);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename Field>
double median_of(const std::vector<Run>& runs, Field field) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(static_cast<double>(field(r)));
  return median(v);
}

// Alternates client and curl runs and reports the per-round ratios and the
// median resource use of each side.
void compare(benchmark::State& state, Run (*client)(std::uint64_t), Run (*curl)(std::uint64_t)) {
  const std::uint64_t mib = setup().mib;
  make_file(mib);
  std::vector<Run> mine, theirs;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < setup().rounds; ++round) {
      Run a = client(mib);
      Run b = curl(mib);
      if (!a.ok || !b.ok) {
        state.SkipWithError(a.ok ? "curl failed" : "client failed");
        return;
      }
      mine.push_back(a);
      theirs.push_back(b);
      ratios.push_back(b.seconds / a.seconds);
    }
    state.SetIterationTime(median_of(mine, [](const Run& r) { return r.seconds; }));
  }
  const double bytes = static_cast<double>(mib << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(mib << 20));
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["client_MiBps"] =
      bytes / (1 << 20) / median_of(mine, [](const Run& r) { return r.seconds; });
  state.counters["curl_MiBps"] =
      bytes / (1 << 20) / median_of(theirs, [](const Run& r) { return r.seconds; });
  state.counters["client_minflt"] = median_of(mine, [](const Run& r) { return r.minflt; });
  state.counters["curl_minflt"] = median_of(theirs, [](const Run& r) { return r.minflt; });
  state.counters["client_vcsw"] = median_of(mine, [](const Run& r) { return r.handoffs; });
  state.counters["curl_vcsw"] = median_of(theirs, [](const Run& r) { return r.handoffs; });
  state.counters["client_rss_MiB"] = median_of(mine, [](const Run& r) { return r.max_rss_kib; }) / 1024;
  state.counters["curl_rss_MiB"] = median_of(theirs, [](const Run& r) { return r.max_rss_kib; }) / 1024;
  std::string line;
  for (double r : ratios) line += std::to_string(r).substr(0, 4) + " ";
  state.SetLabel("ratios " + line);
}

void Download(benchmark::State& state) { compare(state, client_download, curl_download); }
void Upload(benchmark::State& state) { compare(state, client_upload, curl_upload); }

// Peak RSS of a fresh client process per file size: flat when transfers are
// streamed through bounded buffers.
void PeakRss(benchmark::State& state) {
  const auto mib = static_cast<std::uint64_t>(state.range(0));
  make_file(mib);
  Run down, up;
  for (auto _ : state) {
    down = client_download(mib);
    up = client_upload(mib);
    if (!down.ok || !up.ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(down.seconds + up.seconds);
  }
  state.counters["download_rss_MiB"] = static_cast<double>(down.max_rss_kib) / 1024;
  state.counters["upload_rss_MiB"] = static_cast<double>(up.max_rss_kib) / 1024;
}

BENCHMARK(Download)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(Upload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(PeakRss)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Arg(16)
    ->Arg(256)
    ->Arg(1024);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--child") return child(argc, argv);

  auto& s = setup();
  if (const char* mib = std::getenv("KORVEL_BENCH_HTTP_MIB")) s.mib = std::strtoull(mib, nullptr, 10);
  if (const char* rounds = std::getenv("KORVEL_BENCH_HTTP_ROUNDS")) s.rounds = std::max(1, std::atoi(rounds));
  s.self = fs::read_symlink("/proc/self/exe").string();
  char templ[] = "/tmp/korvel-bench-http-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  s.base = templ;
  s.root = s.base / "root";
  fs::create_directories(s.root);

  // The peer lives in a child process, started before any thread exists.
  void* shared =
      ::mmap(nullptr, sizeof(PeerShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  s.shared = new (shared) PeerShared;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  s.port = ntohs(addr.sin_port);
  if (argc > 1 && std::string_view(argv[1]) == "--peer") {
    // Just the peer, serving this folder, for profiling the client by hand.
    std::printf("%s serving %s\n", url().c_str(), s.root.c_str());
    std::fflush(stdout);
    run_peer(listener, s.root, *s.shared);
  }
  s.peer = fork();
  if (s.peer == 0) run_peer(listener, s.root, *s.shared);
  ::close(listener);

  std::printf("transfers of %llu MiB, %d rounds per direction\n", static_cast<unsigned long long>(s.mib),
              s.rounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  kill(s.peer, SIGTERM);
  waitpid(s.peer, nullptr, 0);
  fs::remove_all(s.base);
  return 0;
}
