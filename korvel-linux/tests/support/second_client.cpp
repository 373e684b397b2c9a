/*
 * Runs two threads that change the same server at random: `theirs` edits the server's folder
 * directly through the server's edit call, and `ours` rewrites shared files through the mount.
 * Both record, under `m_`, every content they write and every content they read just before
 * replacing it. `start` seeds one shared file per folder before either thread runs, and `stop`
 * (also run by the destructor) joins them. `check` then compares a scanned tree against these
 * records and against the model of the server side's own files in `own_`.
 */
#include "support/second_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "korvel_core/fd.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A conflicted copy of "c-0" is matched by the name prefix "c-0" plus this mark; whatever follows
// the mark is not checked.
constexpr const char* copy_mark = " (conflicted copy from ";

// An empty folder stands for the root, so join("", "c-0") gives "c-0" and not "/c-0".
std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(),
                                                             static_cast<std::streamsize>(content.size()));
}

// Maps the generator into [0, n); n == 0 yields 0 rather than dividing by zero.
std::uint32_t pick(std::mt19937& gen, std::size_t n) {
  return n == 0 ? 0 : static_cast<std::uint32_t>(gen() % n);
}

}  // namespace

SecondClient::SecondClient(Options options) : o_(std::move(options)) {}

SecondClient::~SecondClient() { stop(); }

bool SecondClient::owns(const std::string& path) {
  const auto name = name_of(path);
  return name.starts_with("s-") || name.starts_with("c-");
}

// The header holds the side and a counter shared by both threads (taken under `m_`), so no two
// writes ever make equal content, even when their random letters repeat.
std::string SecondClient::fresh(const char* side, std::mt19937& gen) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(m_);
    n = ++made_;
  }
  // Mostly small, now and then large enough to take a while to upload.
  const std::size_t size = pick(gen, 10) == 0 ? 64 * 1024 + pick(gen, 192 * 1024) : 1 + pick(gen, 8192);
  std::string out = std::string(side) + " " + std::to_string(n) + "\n";
  while (out.size() < size) out += static_cast<char>('a' + pick(gen, 26));
  return out;
}

// `shared_` is filled here and never resized afterwards, so both threads can hold references into
// it. The three generators use seed, seed+1 and seed+2, which keeps their streams apart.
void SecondClient::start() {
  std::mt19937 gen(o_.seed);
  for (std::size_t k = 0; k < o_.folders.size(); ++k) {
    Shared s;
    s.path = join(o_.folders[k], "c-" + std::to_string(k));
    const auto content = fresh("theirs", gen);
    o_.server->edit({o_.served / s.path}, [&] { write_whole(o_.served / s.path, content); });
    s.versions.insert(content);
    shared_.push_back(std::move(s));
  }
  theirs_ = std::thread([this] { theirs(); });
  ours_ = std::thread([this] { ours(); });
}

// Both loops test `stop_` only between changes, so a running change completes. Guarding each join
// with `joinable` lets the destructor's second call do nothing.
void SecondClient::stop() {
  stop_ = true;
  if (theirs_.joinable()) theirs_.join();
  if (ours_.joinable()) ours_.join();
}

// One roll per turn: below 40 it replaces a shared file; below 60, or when it has no files yet, it
// creates a new "s-" file; below 70 it overwrites; below 80 it appends; below 90 it renames;
// otherwise it removes.
void SecondClient::theirs() {
  std::mt19937 gen(o_.seed + 1);
  // Beside the server's folder, on its file system, where the server does
  // not look.
  const auto aside = o_.served.parent_path() / ".second-client-next";
  int next = 0;
  while (!stop_) {
    // With a pace of 40 ms each turn sleeps 1 to 80 ms, which averages about the pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(gen, 2 * o_.pace.count()) + 1));
    const auto roll = pick(gen, 100);
    if (roll < 40) {
      auto& s = shared_[pick(gen, shared_.size())];
      const auto content = fresh("theirs", gen);
      const auto p = o_.served / s.path;
      o_.server->edit({p}, [&] {
        std::error_code ec;
        // An upload's precondition tells times apart to the second only: a
        // version of the same second as the one it replaces could pass
        // unseen however careful the client, so this side waits a turn.
        // The second is the one the file system stamps, not the system
        // clock's: the kernel stamps files from a clock some milliseconds
        // behind, so a version written just after a second begins may still
        // carry the second before. The new version is written aside, and
        // put in place only when its own stamp is later.
        write_whole(aside, content);
        const auto stamped = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(aside, ec));
        // When skipped, `versions` stays unchanged, so `check` expects nothing of this content;
        // the aside file is simply overwritten on a later turn.
        if (ec || (fs::exists(p, ec) && std::chrono::floor<std::chrono::seconds>(fs::last_write_time(p, ec)) >= stamped))
          return;
        std::lock_guard lock(m_);
        // The old content is read under the server's lock just before the rename, so it counts as
        // seen and `check` does not require it to survive.
        if (fs::exists(p, ec)) s.replaced.insert(read_whole(p));
        fs::rename(aside, p, ec);
        if (ec) {
          faults_.push_back("replace " + s.path + " on the server: " + ec.message());
          return;
        }
        s.versions.insert(content);
      });
      ++changes_;
      continue;
    }
    // `own_` is written only by this thread, so the path picked here cannot vanish after the lock
    // is released.
    std::string path, to;
    {
      std::lock_guard lock(m_);
      if (!own_.empty()) {
        auto it = own_.begin();
        std::advance(it, pick(gen, own_.size()));
        path = it->first;
      }
    }
    const auto folder = o_.folders[pick(gen, o_.folders.size())];
    if (path.empty() || roll < 60) {
      path = join(folder, "s-" + std::to_string(next++));
      const auto content = fresh("theirs", gen);
      o_.server->edit({o_.served / path}, [&] { write_whole(o_.served / path, content); });
      std::lock_guard lock(m_);
      own_[path] = content;
    } else if (roll < 70) {
      const auto content = fresh("theirs", gen);
      o_.server->edit({o_.served / path}, [&] { write_whole(o_.served / path, content); });
      std::lock_guard lock(m_);
      own_[path] = content;
    } else if (roll < 80) {
      const auto more = fresh("more", gen);
      o_.server->edit({o_.served / path}, [&] {
        std::ofstream(o_.served / path, std::ios::binary | std::ios::app)
            .write(more.data(), static_cast<std::streamsize>(more.size()));
      });
      std::lock_guard lock(m_);
      own_[path] += more;
    } else if (roll < 90) {
      // `next` only grows, so the new name never meets one of this run's existing "s-" files.
      to = join(folder, "s-" + std::to_string(next++));
      o_.server->edit({o_.served / path, o_.served / to}, [&] { fs::rename(o_.served / path, o_.served / to); });
      std::lock_guard lock(m_);
      own_[to] = std::move(own_[path]);
      own_.erase(path);
    } else {
      o_.server->edit({o_.served / path}, [&] { fs::remove(o_.served / path); });
      std::lock_guard lock(m_);
      own_.erase(path);
    }
    ++changes_;
  }
}

// Reads and rewrites through a single descriptor, so the content it replaces is exactly the
// content it read.
void SecondClient::ours() {
  std::mt19937 gen(o_.seed + 2);
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(gen, 2 * o_.pace.count()) + 1));
    auto& s = shared_[pick(gen, shared_.size())];
    const auto p = o_.mount / s.path;
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      // Not on the mount yet, or for a moment set aside by a conflict.
      if (errno == ENOENT) continue;
      std::lock_guard lock(m_);
      faults_.push_back("open " + s.path + ": " + std::strerror(errno));
      continue;
    }
    auto was = korvel_core::read_all(fd);
    const auto content = fresh("ours", gen);
    std::string failed;
    if (!was) {
      // Puts the read's error into errno, so the message below reports that error and not an
      // earlier one.
      errno = was.error().code();
      failed = "read";
    } else if (::ftruncate(fd, 0) != 0) {
      failed = "ftruncate";
    } else if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
      failed = "write";
    }
    // Taken before `close`, which may overwrite errno.
    const int err = errno;
    const bool closed = ::close(fd) == 0;
    std::lock_guard lock(m_);
    if (!failed.empty()) {
      faults_.push_back(failed + " " + s.path + ": " + std::strerror(err));
      continue;
    }
    // A failed close is logged but the write still counts, because the data was already written.
    if (!closed) faults_.push_back("close " + s.path + ": " + std::strerror(errno));
    s.replaced.insert(*was);
    s.versions.insert(content);
    ++s.ours;
    ++changes_;
  }
}

// For each shared file, collects the file and its conflicted copies in the same folder, grouped by
// content. It then reports content nobody wrote, a version present more than once, and a version
// that is lost.
std::vector<std::string> SecondClient::check(const FolderTree& tree) const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto short_text = [](const std::string& content) {
    return fingerprint(content) + " \"" + content.substr(0, content.find('\n')) + "\"";
  };
  for (const auto& s : shared_) {
    const auto folder = folder_of(s.path);
    const auto name = name_of(s.path);
    // The file and its conflicted copies, by content.
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& [p, content] : tree.files) {
      if (folder_of(p) != folder) continue;
      const auto n = name_of(p);
      if (n != name && !n.starts_with(name + copy_mark)) continue;
      seen.insert(p);
      found[content].push_back(p);
      // With no write through the mount, only one side changed the file, so no conflict should
      // have made a copy.
      if (n != name && s.ours == 0) out.push_back(p + ": a conflicted copy, but only the server's side wrote " + name);
    }
    for (const auto& [content, paths] : found) {
      if (!s.versions.contains(content)) {
        out.push_back(paths.front() + ": " + short_text(content) + ", which neither side wrote");
      } else if (paths.size() > 1) {
        std::string all;
        for (const auto& p : paths) all += " [" + p + "]";
        out.push_back(s.path + ": " + short_text(content) + " is there " + std::to_string(paths.size()) +
                      " times:" + all);
      }
    }
    // For example, theirs writes "theirs 5" and ours reads it before writing "ours 9": "theirs 5"
    // sits in `replaced` and may be gone. A version nobody read must still be found.
    for (const auto& v : s.versions)
      if (!s.replaced.contains(v) && !found.contains(v))
        out.push_back(s.path + ": " + short_text(v) + " is lost (no side read it before replacing it)");
  }
  for (const auto& [p, content] : own_) {
    seen.insert(p);
    auto f = tree.files.find(p);
    if (f == tree.files.end()) {
      out.push_back(p + ": expected " + fingerprint(content) + ", found none");
    } else if (f->second != content) {
      out.push_back(p + ": expected " + fingerprint(content) + ", found " + fingerprint(f->second));
    }
  }
  // Any file with an owned name that the loops above did not claim, such as an "s-" file the model
  // removed or renamed away, is unexpected.
  for (const auto& [p, content] : tree.files)
    if (owns(p) && !seen.contains(p)) out.push_back(p + ": expected none, found " + fingerprint(content));
  for (const auto& d : tree.folders)
    if (owns(d)) out.push_back(d + "/: expected none, found a folder");
  for (const auto& [p, error] : tree.errors)
    if (owns(p)) out.push_back(p + ": unreadable (" + error + ")");
  return out;
}

// Returns a copy taken under the lock, so the caller can read it while the threads keep running.
std::vector<std::string> SecondClient::faults() const {
  std::lock_guard lock(m_);
  return faults_;
}

}  // namespace korvel_test
