#pragma once
// Follows a folder tree for edits made to it directly (by other programs,
// standing in for other clients of a server) and reports them as change
// operations of the server's change stream: "save", "touch", "mkdir", "rm"
// and "mv". Changes the server makes itself are taken in silently through
// `absorb`, so that each change is reported exactly once.
//
// inotify (one watch per folder) says which folders to look at again; a
// snapshot of the tree says what changed in them. Every look at the tree and
// every report happens under the folder lock that the server also holds
// while it changes the folder, so the two never interleave.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel_test {

class FolderWatch {
 public:
  struct Change {
    std::string op;                     // "save", "touch", "mkdir", "rm" or "mv"
    std::string path;                   // server form: "/a/b" for a file, "/a/b/" for a folder
    std::optional<std::string> target;  // the destination of "mv"
  };
  using Sink = std::function<void(const Change&)>;

  // Follows `root`; names beginning with `hidden` are neither followed nor
  // reported. `lock` is the folder lock; `sink` is called with it held.
  FolderWatch(std::filesystem::path root, std::string hidden, std::mutex& lock, Sink sink);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Takes the present state of `path` (a file, a folder with everything in
  // it, or nothing when it is gone) as known, without reporting it. The
  // caller holds the folder lock.
  void absorb(const std::filesystem::path& path);
  // Reports at once what changed at each of `paths` (entries of folders the
  // watch follows), as the watch would on their events; the events that come
  // later then find nothing new. The caller holds the folder lock.
  void notice(const std::vector<std::filesystem::path>& paths);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel_test
