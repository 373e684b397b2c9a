#pragma once
// One worker of the mount's stress test: a process that runs a seeded
// sequence of file and folder operations on the mount and keeps a model of
// what the mount acknowledged. Several work at once in the same folders; each
// touches only names that carry its number ("w2-f17", "w2-d3"), so its model
// stays exact however their work interleaves.
//
// The worker writes three files into its output folder: its model (see
// folder_tree.hpp); a log of its operations, one line each, stamped with
// milliseconds since the common start; and the paths (with all beneath them)
// that a call failed on in a way that leaves their state unknown, such as an
// I/O error, one a line. A log line with "FAULT" is something the mount did
// wrong in the worker's sight: a call that failed, a read that differs from
// the model, a listing that misses a name or shows one that is gone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_test::stress {

struct Setup {
  int id = 0;
  std::uint32_t seed = 0;
  int ops = 0;                         // operations to run
  std::chrono::milliseconds limit{0};  // stop early when this much time has passed
  std::filesystem::path root;          // the mount
  std::filesystem::path out;           // where the model and the log go
  std::vector<std::string> shared;     // folders all workers use; "" is the root
  std::int64_t start_ms = 0;           // CLOCK_MONOTONIC milliseconds of the common start
  // The mount may be killed meanwhile: the worker goes on from the model of
  // the worker before it (same id, same output folder), stops at the first
  // call the dead mount fails, and leaves what that call would have done
  // for the next worker to weigh against what the restarted mount shows.
  bool crashes = false;
  // Also writes the timeline (see timeline_file) for the readers' check.
  bool timeline = false;

  // One line per field, for the environment of a worker process.
  std::string encode() const;
  static std::optional<Setup> decode(std::string_view text);
};

// CLOCK_MONOTONIC in milliseconds, which all processes share.
std::int64_t monotonic_ms();

std::filesystem::path model_file(const std::filesystem::path& out, int id);
std::filesystem::path log_file(const std::filesystem::path& out, int id);
std::filesystem::path unsure_file(const std::filesystem::path& out, int id);
// A writer's timeline: per operation, each file it changed and the file's
// state once it was done, with the operation's start and end:
// "<began ms> <ended ms> <fingerprint or -> <path>".
std::filesystem::path timeline_file(const std::filesystem::path& out, int id);
// A reader's reads, in the timeline's form ("!<errno>" for a failed read).
std::filesystem::path reads_file(const std::filesystem::path& out, int id);

// Runs the worker to its end; the process's exit status (0 also when the
// mount misbehaved: that is in the log).
int run_worker(const Setup& setup);

// Runs a reader until the time limit: it reads whole files of the workers,
// found by walking down from the root, and records each read. Only `id`,
// `seed`, `limit`, `root`, `out` and `start_ms` count.
int run_reader(const Setup& setup);

struct ReadCheck {
  std::size_t reads = 0;
  // Reads during which no writer changed the file (nor a path a failed call
  // left unknown), which must have returned the file's state of that time.
  std::size_t checked = 0;
  std::vector<std::string> wrong;  // one line per read that did not
};

// The readers' reads against the writers' timelines (writers with timelines).
ReadCheck check_reads(const std::filesystem::path& out, int writers, int readers);

// Every file path the writers' timelines name.
std::set<std::string> touched_files(const std::filesystem::path& out, int writers);

}  // namespace korvel_test::stress
