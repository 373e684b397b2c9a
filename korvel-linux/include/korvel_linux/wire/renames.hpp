#pragma once
// Renames: keeps the mount's requests that act on a path apart from the
// renames that move it.
//
// A request names its path when the kernel sends it but runs later, on a
// pool thread. The kernel does not lock what lies below a folder it renames,
// so a truncate, a create or a write inside the folder can name the old path
// and then run after the rename moved everything to the new one: it would
// act on (and journal) a path that is gone, bringing the folder back on the
// server under its old name. So such a request names its path again here, on
// its thread, and a rename waits for the requests already acting at or below
// its names, while those that come later wait for it to end (its new names
// in the inode table) before they name their paths.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/path.hpp"

namespace korvel_linux::wire {

using korvel_core::path::RelPath;

class Renames {
 public:
  // A request's paths, or the errno it answers instead.
  using Paths = korvel_core::Expected<std::vector<RelPath>, int>;

  // The paths held against renames (or moved by one) until it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class Renames;
    Hold(Renames* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    void release();
    Renames* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  struct Acting {
    Hold hold;
    Paths paths;
  };

  // For a request that acts on paths: once no rename under way or waiting
  // moves any of the paths `name` gives, they are held until the hold goes.
  // `name` runs under this object's lock (it may take the inode table's).
  Acting act(const std::function<Paths()>& name);
  // For a rename, whose paths are its two names (and for a file's removal,
  // whose path is its name): once no request acts at or below them and no
  // earlier rename moves either or what lies below or above them, they are
  // held until the hold goes. Requests that come meanwhile wait for it.
  Acting move(const std::function<Paths()>& name);

 private:
  struct Entry {
    std::vector<RelPath> paths;
    bool move = false;
    bool admitted = false;
  };

  bool kept_out(std::uint64_t id, const Entry& entry) const;
  void leave(std::uint64_t id);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Entry> entries_;  // by arrival
  std::uint64_t next_ = 1;
};

}  // namespace korvel_linux::wire
