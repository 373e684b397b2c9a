// The memory one very large folder costs: a folder of 300,000 empty files
// (about 60 MB of listing JSON) on the test server, listed by the backend
// alone and through the mount, then listed again and again by four readers
// at once while files in it change on the server (each change expires the
// listing, so every read fetches it anew). For each run: the resident
// memory before, its peak during the run (VmHWM, reset before the run),
// what stays resident once the run is over, and what stays after
// malloc_trim(0) hands free pages back, which is what the run really holds.
//
// The test server runs in a child process, so its own copy of the listing
// is not counted.
//
// Apart from the server: the time to read one listing answer of 100,000
// entries (about 20 MB, shaped as the test server sends them) into entries,
// whole and handed over in pieces as the network gives them, beside parsing
// the same text into a whole JSON document tree.
//
// KORVEL_BENCH_LISTING_FILES: files in the folder (default 300000).
// Needs root (FUSE mounts).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/quorvanta/listing.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/session/mount.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "support/quorvanta_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::async;
using namespace korvel_core::engine;

int file_count() {
  const char* v = std::getenv("KORVEL_BENCH_LISTING_FILES");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 300000;
}

const fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-listing-{}", ::getpid());
std::string server_url;

double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      double kib = 0;
      in >> kib;
      return kib / 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

// Resident memory before, at its peak during, after, and after a trim of a run.
struct Memory {
  double before = 0;
  Memory() {
    ::malloc_trim(0);
    before = status_mib("VmRSS:");
    // Resets the peak (VmHWM) to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  void report(benchmark::State& state) const {
    state.counters["rss_before_MiB"] = before;
    state.counters["peak_MiB"] = status_mib("VmHWM:");
    state.counters["rss_after_MiB"] = status_mib("VmRSS:");
    ::malloc_trim(0);
    state.counters["rss_trimmed_MiB"] = status_mib("VmRSS:");
    const auto heap = ::mallinfo2();
    state.counters["heap_live_MiB"] = static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
  }
};

std::shared_ptr<const remote::Remote> client() {
  auto built = remote::RemoteBuilder(server_url, "test-token", false).build();
  if (!built) return nullptr;
  return std::make_shared<const remote::Remote>(std::move(*built));
}

struct Mounted {
  runtime::Runtime rt;
  std::shared_ptr<korvel_linux::adapter::Adapter> adapter;
  std::unique_ptr<korvel_linux::session::Mount> session;
  fs::path mnt = dir / "mnt";

  bool start() {
    std::error_code ec;
    fs::remove_all(dir / "data", ec);
    fs::create_directories(mnt);
    auto remote = client();
    if (!remote) return false;
    auto made = korvel_linux::adapter::Adapter::make(rt.handle(), remote, dir / "data");
    if (!made) return false;
    adapter = *made;
    auto started = korvel_linux::session::Mount::start(korvel_linux::wire::MountFs(adapter), mnt);
    if (!started) return false;
    session = std::move(*started);
    return true;
  }
  ~Mounted() {
    if (session) (void)session->unmount();
    session.reset();
    if (adapter) {
      auto status = adapter->engine()->scheduler().status();
      adapter.reset();
      while (!status.sender_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The names in the folder, as `ls -f` reads them (no attributes).
  std::size_t read_folder() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(mnt / "big", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? 0 : n;
  }
};

void quiet() {
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Warn; });
}

// The backend alone: the listing fetched and read into entries, held, then
// dropped.
void BM_BackendListing(benchmark::State& state) {
  quiet();
  auto remote = client();
  if (!remote) return state.SkipWithError("no client");
  runtime::Runtime rt;
  Memory memory;
  std::size_t entries = 0;
  double held = 0;
  for (auto _ : state) {
    auto listed = runtime::block_on(rt.handle(), [](std::shared_ptr<const remote::Remote> r) {
      return r->ls("/big/");
    }(remote));
    if (!listed || !*listed) return state.SkipWithError("listing failed");
    entries = (*listed)->size();
    held = status_mib("VmRSS:");
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["rss_holding_MiB"] = held;
  memory.report(state);
  log::set_filter(nullptr);
}

// One listing through the mount, cold: kept in the listing cache afterwards.
void BM_MountListing(benchmark::State& state) {
  quiet();
  Mounted mounted;
  if (!mounted.start()) return state.SkipWithError("mount failed");
  Memory memory;
  std::size_t entries = 0;
  for (auto _ : state) entries = mounted.read_folder();
  if (entries < static_cast<std::size_t>(file_count())) return state.SkipWithError("short listing");
  state.counters["entries"] = static_cast<double>(entries);
  memory.report(state);
  log::set_filter(nullptr);
}

// Four readers list the folder five times each while files in it change on
// the server every 50 ms.
void BM_ListingUnderChanges(benchmark::State& state) {
  quiet();
  Mounted mounted;
  if (!mounted.start()) return state.SkipWithError("mount failed");
  if (mounted.read_folder() == 0) return state.SkipWithError("listing failed");
  Memory memory;
  std::atomic<bool> short_read = false;
  for (auto _ : state) {
    std::atomic<bool> done = false;
    std::thread changes([&] {
      for (int i = 0; !done; ++i) {
        std::ofstream(dir / "served/big" / fmt::format("changed-{}.txt", i % 50)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&] {
        for (int i = 0; i < 5; ++i)
          if (mounted.read_folder() < static_cast<std::size_t>(file_count())) short_read = true;
      });
    for (auto& t : readers) t.join();
    done = true;
    changes.join();
  }
  if (short_read) return state.SkipWithError("short listing");
  memory.report(state);
  log::set_filter(nullptr);
}

// A listing answer of `entries` files, each as the test server writes it.
std::string listing_body(int entries) {
  std::string body = R"({"status":"ok","results":[)";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    fmt::format_to(std::back_inserter(body),
                   R"({{"metadata":{{"can_delete":true,"can_move":true,"can_read":true,"can_rename":true,)"
                   R"("can_upload":true}},"name":"document-{:07}.txt","path":"/big/document-{:07}.txt",)"
                   R"("size":{},"time":{},"type":"file"}})",
                   i, i, i * 37 % 100000, 1700000000000 + i);
  }
  body += "]}";
  return body;
}

constexpr int parsed_entries = 100000;

// One answer read into the listing's entries, names checked, as the
// backend does it.
void BM_ReadListing(benchmark::State& state) {
  const std::string body = listing_body(parsed_entries);
  std::size_t entries = 0;
  for (auto _ : state) {
    auto listing = remote::quorvanta::read_listing(body, "/big/");
    if (!listing) return state.SkipWithError("listing not read");
    entries = listing->size();
    benchmark::DoNotOptimize(listing->data());
  }
  if (entries != parsed_entries) return state.SkipWithError("entries lost");
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The same answer handed over in the pieces the network gives (64 KiB
// here), each read as it comes: what reading it costs when it is never
// held whole.
void BM_ReadListingInPieces(benchmark::State& state) {
  const std::string body = listing_body(parsed_entries);
  constexpr std::size_t piece = 64 * 1024;
  std::size_t entries = 0;
  for (auto _ : state) {
    remote::quorvanta::ListingFeed feed("/big/");
    for (std::size_t at = 0; at < body.size(); at += piece) feed.feed(std::string_view(body).substr(at, piece));
    auto listing = feed.finish();
    if (!listing) return state.SkipWithError("listing not read");
    entries = listing->size();
    benchmark::DoNotOptimize(listing->data());
  }
  if (entries != parsed_entries) return state.SkipWithError("entries lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The same answer parsed into a whole document tree and nothing more: what
// reading it costs without the stream.
void BM_ParseListingTree(benchmark::State& state) {
  const std::string body = listing_body(parsed_entries);
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

}  // namespace

BENCHMARK(BM_ReadListing)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadListingInPieces)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ParseListingTree)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK(BM_BackendListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MountListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListingUnderChanges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The served folder is made and the server started in a child process
// before any thread exists, so the fork copies nothing but this thread.
int main(int argc, char** argv) {
  fs::create_directories(dir / "served/big");
  for (int i = 0, n = file_count(); i < n; ++i)
    std::ofstream(dir / "served/big" / fmt::format("document-{:07}.txt", i));
  int url_pipe[2], life_pipe[2];
  if (::pipe(url_pipe) != 0 || ::pipe(life_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(url_pipe[0]);
    ::close(life_pipe[1]);
    {
      korvel_test::QuorvantaServer server({.root = dir / "served"});
      const std::string url = server.url() + "\n";
      (void)!::write(url_pipe[1], url.data(), url.size());
      ::close(url_pipe[1]);
      char c;
      // Until the parent exits or lets go.
      while (::read(life_pipe[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(url_pipe[1]);
  ::close(life_pipe[0]);
  char c;
  while (::read(url_pipe[0], &c, 1) == 1 && c != '\n') server_url += c;
  ::close(url_pipe[0]);

  int rc = 0;
  if (server_url.empty()) {
    rc = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  ::close(life_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
