// Large transfers through the Quorvanta client against the test server on
// loopback, beside the curl command line doing the same transfer. The server
// runs in a child process, so the peak RSS counters are the client's alone.
//
// KORVEL_BENCH_HTTP_MIB sets the file size (default 1024).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "korvel_core/file_stream.hpp"
#include "korvel_core/remote/quorvanta.hpp"
#include "support/quorvanta_server.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_core::remote::quorvanta::Quorvanta;

struct Setup {
  fs::path root;
  fs::path local;  // the upload source
  std::uint64_t size = 0;
  int port = 0;
  pid_t server = -1;
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string url() { return "http://127.0.0.1:" + std::to_string(setup().port); }

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void write_file(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::uint64_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

template <typename F>
void run(F coroutine) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, coroutine(), boost::asio::detached);
  ctx.run();
}

void report(benchmark::State& state, long rss_before) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().size));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void ClientDownload(benchmark::State& state) {
  auto client = Quorvanta::make(url(), "test-token", false);
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    std::uint64_t got = 0;
    run([&]() -> boost::asio::awaitable<void> {
      auto dl = co_await client->cat("/big");
      if (!dl) co_return;
      for (;;) {
        auto chunk = co_await dl->body->next();
        if (!chunk || !*chunk) break;
        got += (*chunk)->size();
      }
    });
    if (got != setup().size) state.SkipWithError("short download");
  }
  report(state, rss_before);
}

void CurlDownload(benchmark::State& state) {
  const std::string cmd = "curl -sS --fail -o /dev/null -H 'Authorization: Bearer test-token' '" + url() +
                          "/api/files/cat?path=%2Fbig'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().size));
}

void ClientUpload(benchmark::State& state) {
  auto client = Quorvanta::make(url(), "test-token", false);
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    bool ok = false;
    run([&]() -> boost::asio::awaitable<void> {
      auto body = korvel_core::file_stream(setup().local);
      if (!body) co_return;
      auto saved = co_await client->save("/up-client", std::move(*body), std::nullopt);
      ok = saved.has_value();
    });
    if (!ok || fs::file_size(setup().root / "up-client") != setup().size)
      state.SkipWithError("upload failed");
  }
  report(state, rss_before);
}

void CurlUpload(benchmark::State& state) {
  // Chunked, like the client's uploads, so both send the same bytes.
  const std::string cmd = "curl -sS --fail -o /dev/null -X POST -T '" + setup().local.string() +
                          "' -H 'Transfer-Encoding: chunked' -H 'Authorization: Bearer test-token' '" +
                          url() + "/api/files/cat?path=%2Fup-curl'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().size));
}

BENCHMARK(ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(ClientUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  auto& s = setup();
  const char* mib = std::getenv("KORVEL_BENCH_HTTP_MIB");
  s.size = static_cast<std::uint64_t>(mib ? std::atoll(mib) : 1024) << 20;
  char templ[] = "/tmp/korvel-bench-http-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path base = templ;
  s.root = base / "root";
  fs::create_directories(s.root);
  s.local = base / "local";
  write_file(s.root / "big", s.size);
  write_file(s.local, s.size);
  std::printf("transfers of %llu MiB; peak RSS before any transfer: %.1f MiB\n",
              static_cast<unsigned long long>(s.size >> 20), static_cast<double>(peak_rss_kib()) / 1024.0);

  // The server lives in a child process, started before any thread exists.
  int ports[2];
  if (pipe(ports) != 0) return 1;
  s.server = fork();
  if (s.server == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    korvel_test::QuorvantaServer server({.root = s.root});
    int port = server.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    int sig = 0;
    sigwait(&set, &sig);
    _exit(0);
  }
  if (read(ports[0], &s.port, sizeof s.port) != sizeof s.port) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  kill(s.server, SIGTERM);
  waitpid(s.server, nullptr, 0);
  fs::remove_all(base);
  return 0;
}
