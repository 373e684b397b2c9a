// What one entry of a large folder costs in each structure that holds it
// while, or after, the mount lists the folder: the backend's listing
// (FileInfo records), the listing cache's stored children, the snapshot an
// open folder handle keeps, the ledger's observation (in memory, and the
// write of it queued for the ledger's file) and the inode table's pair. For each: the heap bytes in use per entry (mallinfo2), for a folder
// of 100,000 files named as a walk names them ("big/f000123.txt").
//
// Run without sanitizers: their allocators do not report to mallinfo2.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "engine/ledger/queued_writes.hpp"
#include "korvel_core/model.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_linux/adapter/children.hpp"
#include "korvel_linux/wire/inodes.hpp"
#include "korvel_linux/wire/wire.hpp"

namespace {

using korvel_core::path::RelPath;
using korvel_core::remote::file::FileInfo;

constexpr int entries = 100'000;

std::size_t heap_in_use() {
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::vector<FileInfo> listing() {
  std::vector<FileInfo> out;
  out.reserve(entries);
  for (int i = 0; i < entries; ++i) {
    FileInfo f;
    f.name = fmt::format("f{:06}.txt", i);
    f.size = 100;
    f.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    out.push_back(std::move(f));
  }
  return out;
}

// Heap bytes per entry that `make` leaves in use while its result lives.
template <typename Make>
void per_entry(benchmark::State& state, Make make) {
  double bytes = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const std::size_t before = heap_in_use();
    auto held = make();
    bytes = static_cast<double>(heap_in_use() - before) / entries;
    benchmark::DoNotOptimize(held);
  }
  state.counters["bytes_per_entry"] = bytes;
}

void BM_Listing(benchmark::State& state) {
  per_entry(state, [] { return listing(); });
}
BENCHMARK(BM_Listing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StoredChildren(benchmark::State& state) {
  const auto fetched = listing();
  per_entry(state, [&] { return korvel_linux::adapter::Children(fetched); });
}
BENCHMARK(BM_StoredChildren)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FolderSnapshot(benchmark::State& state) {
  const auto fetched = listing();
  per_entry(state, [&] {
    korvel_linux::wire::DirSnapshot out;
    std::size_t name_bytes = 0;
    for (const auto& f : fetched) name_bytes += f.name.size();
    out.reserve(fetched.size(), name_bytes);
    std::uint64_t ino = 2;
    for (const auto& f : fetched) out.add(ino++, f.is_dir, f.name);
    return out;
  });
}
BENCHMARK(BM_FolderSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Observations(benchmark::State& state) {
  const RelPath dir("big");
  per_entry(state, [&] {
    korvel_core::model::Observed out;
    for (int i = 0; i < entries; ++i)
      out.emplace(dir.join(fmt::format("f{:06}.txt", i)), korvel_core::model::Observation{100, 1700000000});
    return out;
  });
}
BENCHMARK(BM_Observations)->Iterations(1)->Unit(benchmark::kMillisecond);

// The writes of a listing's observations waiting for the ledger's file.
void BM_QueuedObservations(benchmark::State& state) {
  const RelPath dir("big");
  const std::string upsert = "INSERT INTO observations(path, size, time) VALUES (?1, ?2, ?3)";
  per_entry(state, [&] {
    korvel_core::engine::queued_writes::QueuedWrites out;
    for (int i = 0; i < entries; ++i) {
      const korvel_core::engine::sqlite::Value params[] = {dir.join(fmt::format("f{:06}.txt", i)).str(),
                                                           std::int64_t{100}, std::int64_t{1700000000}};
      out.push(upsert, params);
    }
    return out;
  });
}
BENCHMARK(BM_QueuedObservations)->Iterations(1)->Unit(benchmark::kMillisecond);

// Numbered as a listing numbers them, and looked up once each, as `ls -l`
// does.
void BM_InodeTable(benchmark::State& state) {
  const RelPath dir("big");
  per_entry(state, [&] {
    korvel_linux::wire::InodeTable table;
    for (int i = 0; i < entries; ++i) table.bump(table.ino(dir.join(fmt::format("f{:06}.txt", i))));
    return table;
  });
}
BENCHMARK(BM_InodeTable)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
