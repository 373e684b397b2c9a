#pragma once
// What the benchmarks that run real programs and mounts share: the median of
// their rounds, the machine's load beside the figures, a whole-file read in
// large pieces, and a program run with its output dropped.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvel_core/fd.hpp"

extern char** environ;

namespace korvel_bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The one-minute load average.
inline double load() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Reads the whole file in 1 MiB pieces; the bytes read.
inline std::size_t read_through(const std::filesystem::path& p) {
  const korvel_core::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (;;) {
    const auto n = korvel_core::read_some(fd.get(), buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  return total;
}

// Runs a program with its output dropped; true when it ended with 0.
inline bool run_quiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace korvel_bench
