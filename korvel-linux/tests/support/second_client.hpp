#pragma once
// Another client of the mount's server, for the stress test and the load
// run: while the mount is in use it changes the server's folder directly,
// as the server reports any other client's change. It keeps files of its
// own there ("s-…": written, appended to, renamed, removed), and it and a
// writer on the mount replace the content of a few shared files ("c-…")
// at random, so that changes of the two sides really meet.
//
// Every content either side writes is new, so that the end state says who
// wrote it. A side replaces only the content it has just read (the mount's
// side through the descriptor it writes with, the server's side under the
// server's folder lock), so a version that nobody read before replacing it
// was never seen by the other side: it must still exist, as the file or as
// one of its conflicted copies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/folder_tree.hpp"
#include "support/quorvanta_server.hpp"

namespace korvel_test {

class SecondClient {
 public:
  struct Options {
    QuorvantaServer* server = nullptr;
    std::filesystem::path served;       // the server's folder
    std::filesystem::path mount;        // the mount of the same server
    std::vector<std::string> folders;   // folders both sides use ("" is the root); they exist on the server
    std::uint32_t seed = 0;
    std::chrono::milliseconds pace{40};  // about one change per side this often
  };

  explicit SecondClient(Options options);
  ~SecondClient();
  SecondClient(const SecondClient&) = delete;
  SecondClient& operator=(const SecondClient&) = delete;

  // Makes the shared files on the server and starts both sides.
  void start();
  // Stops both sides once their running change is done.
  void stop();

  // The path (relative) is one of this client's or a conflicted copy of one.
  static bool owns(const std::string& path);

  // What `tree` (the server's folder or the mount, scanned) shows wrong
  // among this client's paths, a line each: a file of its own that differs
  // from its model, a shared file's version that is lost or there twice,
  // content nobody wrote, a conflicted copy of a file whose changes never
  // met.
  std::vector<std::string> check(const FolderTree& tree) const;

  // What the mount's side saw go wrong (a failed call), a line each.
  std::vector<std::string> faults() const;
  // Changes made by either side so far.
  std::size_t changes() const { return changes_.load(); }

 private:
  struct Shared {
    std::string path;
    std::set<std::string> versions;  // every content written to it
    std::set<std::string> replaced;  // the contents a side read just before it wrote
    int ours = 0;                    // writes through the mount
  };

  void theirs();
  void ours();
  std::string fresh(const char* side, std::mt19937& gen);

  Options o_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> changes_{0};
  std::thread theirs_, ours_;
  mutable std::mutex m_;
  std::vector<Shared> shared_;
  std::map<std::string, std::string> own_;  // their own files on the server
  std::vector<std::string> faults_;
  std::uint64_t made_ = 0;  // contents made, for unique headers
};

}  // namespace korvel_test
