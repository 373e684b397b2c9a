#include "support/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_MODIFY | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
// One edit raises several events (create, modify, close); they are collected
// until the folder has been quiet this long, but for no longer than `gather`.
constexpr auto quiet = std::chrono::milliseconds(20);
constexpr auto gather = std::chrono::milliseconds(200);

// What the snapshot keeps of one entry: enough to tell a new content (inode,
// size, time), a new mode and a move (the same inode under another name).
struct Entry {
  bool dir = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds; folders keep 0, their times follow their entries
  mode_t mode = 0;
};

std::optional<Entry> entry_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  Entry e;
  e.dir = S_ISDIR(st.st_mode);
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  e.mode = st.st_mode & 07777;
  if (!e.dir) {
    e.size = st.st_size;
    e.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return e;
}

// Relative paths use "/" between components; "" is the root.
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool beneath(const std::string& path, const std::string& dir) {
  if (dir.empty()) return !path.empty();
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string server_path(const std::string& rel, bool dir) {
  return "/" + rel + (dir && !rel.empty() ? "/" : "");
}

}  // namespace

struct FolderWatch::Impl {
  fs::path root;
  std::string hidden;
  std::mutex& lock;
  Sink sink;
  int fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  // Guarded by `lock`.
  std::map<std::string, Entry> known;  // every entry beneath the root, by relative path
  std::map<int, std::string> dirs;     // inotify watch → relative folder path

  Impl(fs::path r, std::string h, std::mutex& l, Sink s)
      : root(std::move(r)), hidden(std::move(h)), lock(l), sink(std::move(s)) {}

  bool is_hidden(std::string_view name) const {
    return !hidden.empty() && name.substr(0, hidden.size()) == hidden;
  }

  // The relative path of a path beneath the root, or none.
  std::optional<std::string> relative(const fs::path& p) const {
    const fs::path rel = p.lexically_relative(root);
    const std::string text = rel.generic_string();
    if (text.empty() || text.rfind("..", 0) == 0) return std::nullopt;
    return text == "." ? std::string() : text;
  }

  std::vector<std::pair<std::string, Entry>> listing(const std::string& dir) const {
    std::vector<std::pair<std::string, Entry>> out;
    DIR* d = ::opendir((root / dir).c_str());
    if (!d) return out;
    while (dirent* de = ::readdir(d)) {
      const std::string name = de->d_name;
      if (name == "." || name == ".." || is_hidden(name)) continue;
      if (auto e = entry_of(root / join(dir, name))) out.emplace_back(name, *e);
    }
    ::closedir(d);
    return out;
  }

  // Records `rel` and everything beneath it as they are now.
  void take(const std::string& rel) {
    if (!rel.empty()) {
      auto e = entry_of(root / rel);
      if (!e) return;
      known[rel] = *e;
      if (!e->dir) return;
    }
    const int wd = ::inotify_add_watch(fd, (root / rel).c_str(), watch_mask);
    if (wd >= 0) dirs[wd] = rel;
    for (const auto& [name, e] : listing(rel)) take(join(rel, name));
  }

  // Drops `rel` and everything beneath it, with their watches.
  void forget(const std::string& rel) {
    bool had_dirs = rel.empty();
    if (auto it = known.find(rel); it != known.end()) {
      had_dirs = it->second.dir;
      known.erase(it);
    }
    const std::string prefix = rel.empty() ? "" : rel + "/";
    for (auto it = known.lower_bound(prefix); it != known.end() && it->first.rfind(prefix, 0) == 0;)
      it = known.erase(it);
    if (!had_dirs) return;
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (it->second == rel || beneath(it->second, rel)) {
        ::inotify_rm_watch(fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  struct Diff {
    std::vector<std::pair<std::string, Entry>> gone;
    std::vector<std::pair<std::string, Entry>> added;
    std::vector<FolderWatch::Change> changed;
  };

  // One entry as it was known and as it is now.
  void compare(const std::string& rel, const std::optional<Entry>& was, const std::optional<Entry>& now,
               Diff& diff) {
    if (!was && !now) return;
    if (!was) {
      diff.added.emplace_back(rel, *now);
    } else if (!now) {
      diff.gone.emplace_back(rel, *was);
    } else if (was->dir != now->dir || (now->dir && (was->ino != now->ino || was->dev != now->dev))) {
      diff.gone.emplace_back(rel, *was);
      diff.added.emplace_back(rel, *now);
    } else if (!now->dir && (was->ino != now->ino || was->size != now->size || was->mtime != now->mtime)) {
      known[rel] = *now;
      diff.changed.push_back({"save", server_path(rel, false), std::nullopt});
    } else if (was->mode != now->mode) {
      known[rel] = *now;
      diff.changed.push_back({"touch", server_path(rel, now->dir), std::nullopt});
    }
  }

  // Compares entries of one known folder with the folder on disk: the named
  // ones, or all of them.
  void look(const std::string& dir, const std::optional<std::set<std::string>>& names, Diff& diff) {
    if (!dir.empty()) {
      auto it = known.find(dir);
      if (it == known.end() || !it->second.dir) return;  // its parent reports it
    }
    std::error_code ec;
    if (!dir.empty() && !fs::is_directory(root / dir, ec)) return;  // gone too: its parent reports it
    auto known_entry = [&](const std::string& rel) -> std::optional<Entry> {
      auto it = known.find(rel);
      return it == known.end() ? std::nullopt : std::optional<Entry>(it->second);
    };
    if (names) {
      for (const auto& name : *names) {
        const std::string rel = join(dir, name);
        compare(rel, known_entry(rel), entry_of(root / rel), diff);
      }
      return;
    }
    std::map<std::string, Entry> before;
    const std::string prefix = dir.empty() ? "" : dir + "/";
    for (auto it = known.lower_bound(prefix); it != known.end() && it->first.rfind(prefix, 0) == 0; ++it)
      if (it->first.find('/', prefix.size()) == std::string::npos)
        before.emplace(it->first.substr(prefix.size()), it->second);
    for (const auto& [name, now] : listing(dir)) {
      auto old = before.find(name);
      std::optional<Entry> was;
      if (old != before.end()) {
        was = old->second;
        before.erase(old);
      }
      compare(join(dir, name), was, now, diff);
    }
    for (const auto& [name, was] : before) compare(join(dir, name), was, std::nullopt, diff);
  }

  // Looks at the given entries again (all of a folder for none) and reports
  // what changed.
  void process(const std::map<std::string, std::optional<std::set<std::string>>>& dirty) {
    Diff diff;
    // Parents sort before their children, so a folder that went away is
    // reported once, by its parent.
    for (const auto& [dir, names] : dirty) look(dir, names, diff);
    std::vector<FolderWatch::Change> out;
    // The same inode gone in one place and new in another was moved.
    for (auto g = diff.gone.begin(); g != diff.gone.end();) {
      auto a = std::find_if(diff.added.begin(), diff.added.end(), [&](const auto& added) {
        return added.second.ino == g->second.ino && added.second.dev == g->second.dev &&
               added.second.dir == g->second.dir && added.first != g->first;
      });
      if (a == diff.added.end()) {
        ++g;
        continue;
      }
      forget(g->first);
      take(a->first);
      out.push_back({"mv", server_path(g->first, g->second.dir), server_path(a->first, a->second.dir)});
      diff.added.erase(a);
      g = diff.gone.erase(g);
    }
    for (const auto& [rel, was] : diff.gone) {
      forget(rel);
      out.push_back({"rm", server_path(rel, was.dir), std::nullopt});
    }
    for (const auto& [rel, now] : diff.added) {
      // A new folder stands for everything in it.
      take(rel);
      out.push_back({now.dir ? "mkdir" : "save", server_path(rel, now.dir), std::nullopt});
    }
    out.insert(out.end(), diff.changed.begin(), diff.changed.end());
    for (const auto& c : out) sink(c);
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      std::map<int, std::set<std::string>> touched;  // watch → names of entries in its folder
      std::vector<int> ended;
      bool overflow = false;
      const auto until = Clock::now() + gather;
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->mask & IN_Q_OVERFLOW)
            overflow = true;
          else if (ev->mask & IN_IGNORED)
            ended.push_back(ev->wd);
          else if (ev->len && !is_hidden(ev->name))  // a folder's own events come to its parent too
            touched[ev->wd].insert(ev->name);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        pollfd more[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(more, 2, static_cast<int>(std::min(left, quiet).count())) <= 0 || more[1].revents) break;
      }
      if (touched.empty() && ended.empty() && !overflow) continue;  // only the server's own uploads
      std::lock_guard guard(lock);
      std::map<std::string, std::optional<std::set<std::string>>> dirty;
      for (auto& [wd, names] : touched)
        if (auto it = dirs.find(wd); it != dirs.end()) {
          auto& entry = dirty[it->second];
          if (!entry) entry.emplace();
          entry->merge(names);
        }
      for (int wd : ended) dirs.erase(wd);
      if (overflow) {
        // Events were lost: every folder is looked at whole.
        dirty[""].reset();
        for (const auto& [rel, e] : known)
          if (e.dir) dirty[rel].reset();
      }
      process(dirty);
    }
  }
};

FolderWatch::FolderWatch(std::filesystem::path root, std::string hidden, std::mutex& lock, Sink sink)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(hidden), lock, std::move(sink))) {
  auto& im = *impl_;
  im.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (im.fd < 0 || ::pipe2(im.wake, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("the folder watch cannot start: ") + std::strerror(errno));
  {
    std::lock_guard guard(lock);
    im.take("");
  }
  im.thread = std::thread([&im] { im.run(); });
}

FolderWatch::~FolderWatch() {
  auto& im = *impl_;
  if (im.thread.joinable()) {
    const char stop = 1;
    (void)!::write(im.wake[1], &stop, 1);
    im.thread.join();
  }
  for (int f : {im.fd, im.wake[0], im.wake[1]})
    if (f >= 0) ::close(f);
}

void FolderWatch::absorb(const std::filesystem::path& path) {
  auto rel = impl_->relative(path);
  if (!rel) return;
  impl_->forget(*rel);
  impl_->take(*rel);
}

void FolderWatch::notice(const std::vector<std::filesystem::path>& paths) {
  auto& im = *impl_;
  std::map<std::string, std::optional<std::set<std::string>>> dirty;
  for (const auto& path : paths) {
    auto rel = im.relative(path);
    if (!rel || rel->empty()) continue;
    const auto slash = rel->rfind('/');
    auto& names = dirty[slash == std::string::npos ? std::string() : rel->substr(0, slash)];
    if (!names) names.emplace();
    names->insert(slash == std::string::npos ? *rel : rel->substr(slash + 1));
  }
  im.process(dirty);
}

}  // namespace korvel_test
