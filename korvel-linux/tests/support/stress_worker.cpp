// The stress test's worker: seeded operations on the mount, checked as they
// go, with a model of everything the mount acknowledged. It runs before the
// test program's main (see stress_test.cpp), so it uses nothing but the
// standard library and system calls.

#include "support/stress_worker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "korvel_core/fd.hpp"
#include "support/folder_tree.hpp"

namespace korvel_test::stress {
namespace {

namespace fs = std::filesystem;

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

bool within(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// "w2-", "w2.log": a letter, a number and what follows, built up in place
// (GCC 12 takes a chain of string additions for an overlapping copy).
std::string tagged(char letter, long long number, std::string_view rest) {
  std::string out(1, letter);
  out += std::to_string(number);
  out += rest;
  return out;
}

std::size_t depth(const std::string& path) {
  return path.empty() ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// The whole file, or the call's error.
bool slurp(const std::string& path, std::string& out, int& err) {
  const korvel_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return false;
  }
  auto read = korvel_core::read_all(fd.get());
  if (!read) {
    err = read.error().code();
    return false;
  }
  out = std::move(*read);
  return true;
}

// What the mount's FUSE connection answers once its process is gone: the
// request it was serving, or any later one.
bool connection_lost(int err) { return err == ENOTCONN || err == ECONNABORTED; }

// The path and everything beneath it moved to `to`, in the tree.
void move_within(FolderTree& tree, const std::string& from, const std::string& to) {
  FolderTree moved;
  for (auto& [p, content] : tree.files)
    moved.files[p == from || within(p, from) ? to + p.substr(from.size()) : p] = std::move(content);
  for (const auto& d : tree.folders) moved.folders.insert(d == from || within(d, from) ? to + d.substr(from.size()) : d);
  tree.files = std::move(moved.files);
  tree.folders = std::move(moved.folders);
}

// `shown` is `after` up to some byte and `before` from there on: a write
// that the kill cut part-way, its pages landed in part.
bool torn(const std::string& before, const std::string& after, const std::string& shown) {
  std::size_t p = 0;
  while (p < shown.size() && p < after.size() && shown[p] == after[p]) ++p;
  if (p == shown.size()) return shown.size() >= before.size() || shown == before;
  return p < before.size() && shown.size() == before.size() && shown.compare(p, std::string::npos, before, p) == 0;
}

// One path of a tree as a short word: "none", "a folder" or the fingerprint.
std::string state_of(const FolderTree& tree, const std::string& path) {
  if (auto f = tree.files.find(path); f != tree.files.end()) return fingerprint(f->second);
  if (tree.folders.contains(path)) return "a folder";
  return "none";
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return lines;
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  std::fclose(f);
  return lines;
}

std::string load(const fs::path& file) {
  std::string text;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

class Worker {
 public:
  explicit Worker(const Setup& setup)
      : s_(setup), gen_(setup.seed), prefix_(tagged('w', setup.id, "-")) {}

  int run() {
    // A worker that goes on from an earlier one's model adds to its log.
    log_ = std::fopen(log_file(s_.out, s_.id).c_str(), s_.crashes ? "a" : "w");
    if (!log_) return 2;
    if (s_.timeline) {
      timeline_ = std::fopen(timeline_file(s_.out, s_.id).c_str(), "w");
      if (!timeline_) return 2;
    }
    note("start seed=%u ops=%d pid=%d", s_.seed, s_.ops, static_cast<int>(::getpid()));
    if (s_.crashes) resume();
    int done = 0;
    for (; done < s_.ops && !gone_; ++done) {
      if (monotonic_ms() - s_.start_ms > s_.limit.count()) {
        note("stopped early: the time limit passed");
        break;
      }
      op_ = done;
      touched_.clear();
      const auto began = monotonic_ms();
      step();
      if (timeline_) {
        const auto ended = monotonic_ms();
        for (const auto& p : touched_) {
          auto f = model_.files.find(p);
          std::fprintf(timeline_, "%lld %lld %s %s\n", static_cast<long long>(began), static_cast<long long>(ended),
                       f == model_.files.end() ? "-" : fingerprint(f->second).c_str(), p.c_str());
        }
      }
    }
    note("end after %d operations", done);
    std::fclose(log_);
    if (timeline_) std::fclose(timeline_);
    std::string unsure;
    for (const auto& p : unsure_) unsure += p + "\n";
    return save(model_file(s_.out, s_.id), encode_tree(model_)) && save(unsure_file(s_.out, s_.id), unsure) &&
                   (!s_.crashes || save(counters_file(), std::to_string(next_file_) + " " +
                                                             std::to_string(next_folder_) + "\n"))
               ? 0
               : 2;
  }

 private:
  // Chooses one operation by weight; one that needs what the worker does
  // not have yet makes a file or a folder instead.
  void step() {
    enum Op {
      Create,
      Overwrite,
      Append,
      Patch,
      Map,
      Move,
      MoveOver,
      Mkdir,
      MoveDir,
      Unlink,
      RemoveTree,
      Read,
      List
    };
    static constexpr std::pair<Op, unsigned> weights[] = {
        {Create, 14}, {Overwrite, 7}, {Append, 7}, {Patch, 5},      {Map, 5},  {Move, 8}, {MoveOver, 5},
        {Mkdir, 4},   {MoveDir, 3},   {Unlink, 6}, {RemoveTree, 2}, {Read, 8}, {List, 6},
    };
    unsigned total = 0;
    for (auto [op, w] : weights) total += w;
    unsigned roll = pick(total);
    Op op = Create;
    for (auto [o, w] : weights) {
      if (roll < w) {
        op = o;
        break;
      }
      roll -= w;
    }
    const auto files = model_.files.size();
    const auto folders = model_.folders.size();
    if (files == 0 && op != Mkdir && op != MoveDir && op != RemoveTree && op != List) op = Create;
    if (files < 2 && op == MoveOver) op = Create;
    if (folders == 0 && (op == MoveDir || op == RemoveTree)) op = Mkdir;
    // A page of a mapping that a killed mount can no longer fill would end
    // the worker with SIGBUS.
    if (s_.crashes && op == Map) op = Patch;
    switch (op) {
      case Create: return create();
      case Overwrite: return overwrite();
      case Append: return append();
      case Patch: return patch();
      case Map: return map();
      case Move: return move();
      case MoveOver: return move_over();
      case Mkdir: return mkdir();
      case MoveDir: return move_dir();
      case Unlink: return unlink();
      case RemoveTree: return remove_tree();
      case Read: return read();
      case List: return list();
    }
  }

  static bool save(const fs::path& file, const std::string& text) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return false;
    bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && wrote;
  }

  std::uint32_t pick(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(gen_() % n); }

  std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 4) {
      auto v = gen_();
      for (std::size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
  }

  // Mostly small, some medium, a few large enough to be uploading for a while.
  std::size_t some_size() {
    auto roll = pick(100);
    if (roll < 5) return 0;
    if (roll < 65) return 1 + pick(4096);
    if (roll < 92) return 4096 + pick(60 << 10);
    return (64 << 10) + pick(960 << 10);
  }

  std::string own_file() {
    auto it = model_.files.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(model_.files.size())));
    return it->first;
  }

  std::string own_folder() {
    auto it = model_.folders.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(model_.folders.size())));
    return *it;
  }

  // A shared folder or one of the worker's own, no deeper than `max_depth`.
  std::string some_parent(std::size_t max_depth = 5) {
    std::vector<std::string> all(s_.shared.begin(), s_.shared.end());
    for (const auto& d : model_.folders)
      if (depth(d) < max_depth) all.push_back(d);
    return all[pick(static_cast<std::uint32_t>(all.size()))];
  }

  std::string new_file_name() {
    static constexpr const char* ext[] = {"", ".txt", ".bin"};
    return prefix_ + "f" + std::to_string(next_file_++) + ext[pick(3)];
  }

  std::string new_folder_name() { return prefix_ + "d" + std::to_string(next_folder_++); }

  bool taken(const std::string& path) const {
    return model_.files.contains(path) || model_.folders.contains(path);
  }

  __attribute__((format(printf, 2, 3))) void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(log_, "t=%lld #%d ", static_cast<long long>(monotonic_ms() - s_.start_ms), op_);
    std::vfprintf(log_, format, args);
    std::fputc('\n', log_);
    std::fflush(log_);
    va_end(args);
  }

  using Change = std::function<void(FolderTree&)>;

  // A call on `path` that failed: the model keeps its view of the path.
  // `change` is what the call would have done to the model.
  void failed(const char* call, const std::string& path, int err, const Change& change = {}) {
    if (s_.crashes && connection_lost(err)) return cut(call, path, err, change);
    note("FAULT %s %s: %s", call, path.c_str(), std::strerror(err));
    if (!refusal(err)) unsure_.insert(path);
  }

  // The mount was killed. The call it cut may have been done or not; the
  // model of either outcome is kept for the next worker to decide by what
  // the restarted mount shows. This worker stops.
  void cut(const char* call, const std::string& path, int err, const Change& change) {
    if (gone_) return;
    gone_ = true;
    note("the mount is gone: %s %s: %s", call, path.c_str(), std::strerror(err));
    if (!change) return;
    FolderTree done = model_;
    change(done);
    save(done_file(), encode_tree(done));
  }

  fs::path done_file() const { return s_.out / tagged('w', s_.id, ".done"); }
  fs::path counters_file() const { return s_.out / tagged('w', s_.id, ".counters"); }

  // Takes over the earlier worker's model, its names and its list of unsure
  // paths; when the mount was killed during one of its calls, the model
  // becomes that call's outcome which the mount now shows (a fault when it
  // shows neither).
  void resume() {
    model_ = decode_tree(load(model_file(s_.out, s_.id)));
    for (auto& p : lines_of(unsure_file(s_.out, s_.id))) unsure_.insert(std::move(p));
    if (auto counters = lines_of(counters_file()); !counters.empty())
      std::sscanf(counters[0].c_str(), "%d %d", &next_file_, &next_folder_);
    std::error_code ec;
    if (!fs::exists(done_file(), ec)) return;
    auto done = decode_tree(load(done_file()));
    FolderTree shown;
    std::vector<std::string> paths;
    for (const auto& d : tree_diff(model_, done)) paths.push_back(d.path);
    for (const auto& p : paths) {
      struct stat st {};
      int err = 0;
      std::string content;
      if (::stat(at(p).c_str(), &st) != 0) {
        err = errno;
      } else if (S_ISDIR(st.st_mode)) {
        shown.folders.insert(p);
        continue;
      } else if (slurp(at(p), content, err)) {
        shown.files[p] = std::move(content);
        continue;
      }
      // Killed again before this worker could look: the next one decides.
      if (connection_lost(err)) {
        gone_ = true;
        note("the mount is gone before the cut call could be weighed");
        return;
      }
      if (err != ENOENT) {
        note("FAULT resume %s: %s", p.c_str(), std::strerror(err));
        unsure_.insert(p);
      }
    }
    fs::remove(done_file(), ec);
    auto agrees = [&](const FolderTree& tree) {
      for (const auto& p : paths)
        if (state_of(tree, p) != state_of(shown, p)) return false;
      return true;
    };
    auto cut_write = [&] {
      if (paths.size() != 1) return false;
      auto b = model_.files.find(paths[0]), a = done.files.find(paths[0]), s = shown.files.find(paths[0]);
      return b != model_.files.end() && a != done.files.end() && s != shown.files.end() &&
             torn(b->second, a->second, s->second);
    };
    if (agrees(done)) {
      note("resume: the cut call was done");
      model_ = std::move(done);
    } else if (agrees(model_)) {
      note("resume: the cut call was not done");
    } else if (cut_write()) {
      note("resume: the cut write landed in part: %s", fingerprint(shown.files[paths[0]]).c_str());
      model_.files[paths[0]] = shown.files[paths[0]];
    } else {
      for (const auto& p : paths) {
        note("FAULT resume %s: the cut call left %s, neither %s nor %s", p.c_str(), state_of(shown, p).c_str(),
             state_of(model_, p).c_str(), state_of(done, p).c_str());
        unsure_.insert(p);
      }
    }
  }

  void touch(const std::string& path) {
    if (timeline_) touched_.push_back(path);
  }

  // The mount refused before doing anything: the model stays exact. After
  // any other error what became of the path is unknown.
  static bool refusal(int err) {
    for (int e : {ENOENT, EEXIST, ENOTEMPTY, ENOTDIR, EISDIR, EINVAL, EAGAIN, EPERM, EACCES, EBUSY})
      if (err == e) return true;
    return false;
  }

  std::string at(const std::string& rel) const {
    return rel.empty() ? s_.root.string() : (s_.root / rel).string();
  }

  // Writes `data` at the descriptor's position in random pieces, the model
  // following each piece the mount takes; false after a failure.
  //
  // A write the mount took in part goes on with the rest of its piece. The
  // kernel sends a write in several requests (a partial page at either end
  // is a request of its own) and counts only those answered: a kill leaves
  // a short count, and the requests after it may have reached the copy
  // anyway. The failing call that follows is then the rest of that piece,
  // and the cut's model holds all of it.
  bool write_pieces(int fd, const std::string& path, const std::string& data, bool appending) {
    std::size_t done = 0;
    std::size_t rest = 0;
    while (done < data.size()) {
      std::size_t piece = rest != 0 ? rest : std::min<std::size_t>(data.size() - done, 1 + pick(64 << 10));
      auto n = ::write(fd, data.data() + done, piece);
      if (n < 0 && errno == EINTR) continue;
      auto apply = [&, at = pos_](std::string& content, std::size_t length) {
        if (appending) {
          content.append(data, done, length);
        } else {
          // A write past the end makes the hole it leaves, as the file does.
          if (content.size() < at) content.resize(at, '\0');
          content.replace(at, length, data, done, length);
        }
      };
      if (n <= 0) {
        failed("write", path, n < 0 ? errno : EIO, [&](FolderTree& t) { apply(t.files[path], piece); });
        return false;
      }
      apply(model_.files[path], static_cast<std::size_t>(n));
      if (!appending) pos_ += static_cast<std::size_t>(n);
      done += static_cast<std::size_t>(n);
      rest = piece - static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_file(int fd, const std::string& path) {
    if (::close(fd) != 0) failed("close", path, errno);
  }

  void create() {
    auto path = join(some_parent(), new_file_name());
    auto data = bytes(some_size());
    note("create %s %s", path.c_str(), fingerprint(data).c_str());
    touch(path);
    int fd = ::open(at(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return failed("open", path, errno, [&](FolderTree& t) { t.files[path].clear(); });
    model_.files[path].clear();
    write_pieces(fd, path, data, true);
    close_file(fd, path);
  }

  void overwrite() {
    auto path = own_file();
    auto data = bytes(some_size());
    note("overwrite %s %s", path.c_str(), fingerprint(data).c_str());
    touch(path);
    int fd = ::open(at(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return failed("open", path, errno, [&](FolderTree& t) { t.files[path].clear(); });
    model_.files[path].clear();
    write_pieces(fd, path, data, true);
    close_file(fd, path);
  }

  void append() {
    auto path = own_file();
    auto data = bytes(some_size() / 4 + 1);
    note("append %s %s", path.c_str(), fingerprint(data).c_str());
    touch(path);
    int fd = ::open(at(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return failed("open", path, errno);
    write_pieces(fd, path, data, true);
    close_file(fd, path);
  }

  // Bytes written in the middle, or past the end (a hole of zeros).
  void patch() {
    auto path = own_file();
    auto size = model_.files[path].size();
    std::size_t offset = pick(static_cast<std::uint32_t>(size + 4097));
    auto data = bytes(1 + pick(16 << 10));
    note("patch %s at %zu %s", path.c_str(), offset, fingerprint(data).c_str());
    touch(path);
    int fd = ::open(at(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return failed("open", path, errno);
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      failed("lseek", path, errno);
    } else {
      pos_ = offset;
      write_pieces(fd, path, data, false);
    }
    close_file(fd, path);
  }

  // Resized with ftruncate, then written through a shared mapping.
  void map() {
    auto path = own_file();
    auto old_size = model_.files[path].size();
    std::size_t size =
        std::max<std::size_t>(1, old_size + pick(8192) - std::min<std::size_t>(old_size, 4096));
    std::size_t offset = pick(static_cast<std::uint32_t>(size));
    auto data = bytes(std::min<std::size_t>(size - offset, 1 + pick(32 << 10)));
    note("mmap %s size %zu at %zu %s", path.c_str(), size, offset, fingerprint(data).c_str());
    touch(path);
    int fd = ::open(at(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return failed("open", path, errno);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      failed("ftruncate", path, errno, [&](FolderTree& t) { t.files[path].resize(size, '\0'); });
      return close_file(fd, path);
    }
    model_.files[path].resize(size, '\0');
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
      failed("mmap", path, errno);
      return close_file(fd, path);
    }
    std::memcpy(static_cast<char*>(mem) + offset, data.data(), data.size());
    if (::msync(mem, size, MS_SYNC) != 0) {
      failed("msync", path, errno, [&](FolderTree& t) { t.files[path].replace(offset, data.size(), data); });
    } else {
      model_.files[path].replace(offset, data.size(), data);
    }
    if (::munmap(mem, size) != 0) failed("munmap", path, errno);
    close_file(fd, path);
  }

  bool rename_(const std::string& from, const std::string& to) {
    if (::rename(at(from).c_str(), at(to).c_str()) == 0) return true;
    const int err = errno;
    if (s_.crashes && connection_lost(err)) {
      cut("rename", from + " -> " + to, err, [&](FolderTree& t) {
        t.files.erase(to);
        move_within(t, from, to);
      });
      return false;
    }
    note("FAULT rename %s -> %s: %s", from.c_str(), to.c_str(), std::strerror(err));
    if (!refusal(err)) unsure_.insert({from, to});
    return false;
  }

  // To a free name: a new one, or the same name in another folder.
  void move() {
    auto from = own_file();
    std::string to;
    do {
      to = join(some_parent(), pick(2) ? new_file_name() : name_of(from));
    } while (taken(to));
    note("mv %s -> %s", from.c_str(), to.c_str());
    touch(from);
    touch(to);
    if (!rename_(from, to)) return;
    model_.files[to] = std::move(model_.files[from]);
    model_.files.erase(from);
  }

  void move_over() {
    auto from = own_file();
    std::string to;
    do to = own_file();
    while (to == from);
    note("mv %s -> %s (over %s)", from.c_str(), to.c_str(), fingerprint(model_.files[to]).c_str());
    touch(from);
    touch(to);
    if (!rename_(from, to)) return;
    model_.files[to] = std::move(model_.files[from]);
    model_.files.erase(from);
  }

  void mkdir() {
    auto path = join(some_parent(4), new_folder_name());
    note("mkdir %s", path.c_str());
    if (::mkdir(at(path).c_str(), 0755) != 0)
      return failed("mkdir", path, errno, [&](FolderTree& t) { t.folders.insert(path); });
    model_.folders.insert(path);
  }

  // Renamed, or moved into another folder, with all it holds.
  void move_dir() {
    auto from = own_folder();
    std::vector<std::string> parents;
    for (const auto& p : s_.shared) parents.push_back(p);
    for (const auto& d : model_.folders)
      if (d != from && !within(d, from) && depth(d) < 4) parents.push_back(d);
    std::string to;
    do {
      auto parent = parents[pick(static_cast<std::uint32_t>(parents.size()))];
      to = join(parent, pick(2) || parent == parent_of(from) ? new_folder_name() : name_of(from));
    } while (taken(to));
    note("mv %s/ -> %s/", from.c_str(), to.c_str());
    for (const auto& [p, content] : model_.files)
      if (within(p, from)) {
        touch(p);
        touch(to + p.substr(from.size()));
      }
    if (!rename_(from, to)) return;
    move_within(model_, from, to);
  }

  void unlink() {
    auto path = own_file();
    note("rm %s", path.c_str());
    touch(path);
    if (::unlink(at(path).c_str()) != 0)
      return failed("unlink", path, errno, [&](FolderTree& t) { t.files.erase(path); });
    model_.files.erase(path);
  }

  // rm -r of an own folder: its files, then its folders deepest first.
  void remove_tree() {
    auto top = own_folder();
    std::vector<std::string> files, folders;
    for (const auto& [p, content] : model_.files)
      if (within(p, top)) files.push_back(p);
    for (const auto& d : model_.folders)
      if (d == top || within(d, top)) folders.push_back(d);
    std::sort(folders.begin(), folders.end(),
              [](const auto& a, const auto& b) { return depth(a) > depth(b); });
    note("rm -r %s/ (%zu files, %zu folders)", top.c_str(), files.size(), folders.size());
    for (const auto& p : files) {
      if (gone_) return;
      touch(p);
      if (::unlink(at(p).c_str()) != 0) {
        failed("unlink", p, errno, [&](FolderTree& t) { t.files.erase(p); });
        continue;
      }
      model_.files.erase(p);
    }
    for (const auto& d : folders) {
      if (gone_) return;
      if (::rmdir(at(d).c_str()) != 0) {
        failed("rmdir", d, errno, [&](FolderTree& t) { t.folders.erase(d); });
        continue;
      }
      model_.folders.erase(d);
    }
  }

  void read() {
    auto path = own_file();
    const auto& want = model_.files[path];
    note("read %s", path.c_str());
    const korvel_core::Fd fd(::open(at(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failed("open", path, errno);
    auto read = korvel_core::read_all(fd.get());
    if (!read) return failed("read", path, read.error().code());
    if (gone_) return;
    if (*read != want)
      note("FAULT read %s: expected %s, got %s", path.c_str(), fingerprint(want).c_str(),
           fingerprint(*read).c_str());
  }

  // The folder's listing shows exactly the worker's names the model has there.
  void list() {
    std::vector<std::string> parents(s_.shared.begin(), s_.shared.end());
    parents.insert(parents.end(), model_.folders.begin(), model_.folders.end());
    auto folder = parents[pick(static_cast<std::uint32_t>(parents.size()))];
    note("ls %s/", folder.c_str());
    std::set<std::string> want, got;
    for (const auto& [p, content] : model_.files)
      if (parent_of(p) == folder) want.insert(name_of(p));
    for (const auto& d : model_.folders)
      if (parent_of(d) == folder) want.insert(name_of(d));
    DIR* dir = ::opendir(at(folder).c_str());
    if (!dir) return failed("opendir", folder, errno);
    errno = 0;
    while (auto* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.starts_with(prefix_)) got.insert(name);
    }
    if (errno != 0) failed("readdir", folder, errno);
    ::closedir(dir);
    if (gone_) return;
    std::string missing, extra;
    for (const auto& n : want)
      if (!got.contains(n)) missing += " " + n;
    for (const auto& n : got)
      if (!want.contains(n)) extra += " " + n;
    if (!missing.empty() || !extra.empty())
      note("FAULT ls %s/: missing [%s ] extra [%s ]", folder.c_str(), missing.c_str(), extra.c_str());
    // Each of them is found by a lookup too.
    for (const auto& n : want) {
      struct stat st {};
      if (!gone_ && ::stat(at(join(folder, n)).c_str(), &st) != 0) failed("stat", join(folder, n), errno);
    }
  }

  Setup s_;
  std::mt19937 gen_;
  std::string prefix_;
  FolderTree model_;
  std::set<std::string> unsure_;
  std::FILE* log_ = nullptr;
  std::FILE* timeline_ = nullptr;
  std::vector<std::string> touched_;  // the files the running operation changes
  bool gone_ = false;                 // the mount was killed
  int op_ = 0;
  int next_file_ = 0;
  int next_folder_ = 0;
  std::size_t pos_ = 0;  // the descriptor's position for writes that are not appends
};

}  // namespace

std::int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

fs::path model_file(const fs::path& out, int id) { return out / tagged('w', id, ".model"); }
fs::path log_file(const fs::path& out, int id) { return out / tagged('w', id, ".log"); }
fs::path unsure_file(const fs::path& out, int id) { return out / tagged('w', id, ".unsure"); }
fs::path timeline_file(const fs::path& out, int id) { return out / tagged('w', id, ".timeline"); }
fs::path reads_file(const fs::path& out, int id) { return out / tagged('r', id, ".reads"); }

std::string Setup::encode() const {
  std::string text = std::to_string(id) + "\n" + std::to_string(seed) + "\n" + std::to_string(ops) + "\n" +
                     std::to_string(limit.count()) + "\n" + root.string() + "\n" + out.string() + "\n" +
                     std::to_string(start_ms) + "\n" + (crashes ? "1" : "0") + "\n" + (timeline ? "1" : "0") + "\n";
  for (const auto& s : shared) text += "=" + s + "\n";
  return text;
}

std::optional<Setup> Setup::decode(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 9) return std::nullopt;
  Setup s;
  try {
    s.id = std::stoi(lines[0]);
    s.seed = static_cast<std::uint32_t>(std::stoul(lines[1]));
    s.ops = std::stoi(lines[2]);
    s.limit = std::chrono::milliseconds(std::stoll(lines[3]));
    s.root = lines[4];
    s.out = lines[5];
    s.start_ms = std::stoll(lines[6]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  s.crashes = lines[7] == "1";
  s.timeline = lines[8] == "1";
  for (std::size_t i = 9; i < lines.size(); ++i) {
    if (!lines[i].starts_with("=")) return std::nullopt;
    s.shared.push_back(lines[i].substr(1));
  }
  return s;
}

int run_worker(const Setup& setup) { return Worker(setup).run(); }

int run_reader(const Setup& setup) {
  std::mt19937 gen(setup.seed);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(gen() % n); };
  std::FILE* out = std::fopen(reads_file(setup.out, setup.id).c_str(), "w");
  if (!out) return 2;
  while (monotonic_ms() - setup.start_ms < setup.limit.count()) {
    // Down from the root, now and then stopping at a file of the folder.
    std::string folder;
    std::string file;
    for (int level = 0; level < 8 && file.empty(); ++level) {
      std::vector<std::string> files, folders;
      DIR* dir = ::opendir((folder.empty() ? setup.root : setup.root / folder).c_str());
      if (!dir) break;
      while (auto* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) {
          folders.push_back(name);
        } else if (name.starts_with("w")) {
          files.push_back(name);
        }
      }
      ::closedir(dir);
      if (!files.empty() && (folders.empty() || pick(3) == 0)) {
        file = join(folder, files[pick(files.size())]);
      } else if (!folders.empty()) {
        folder = join(folder, folders[pick(folders.size())]);
      } else {
        break;
      }
    }
    if (file.empty()) {
      ::usleep(1000);
      continue;
    }
    const auto began = monotonic_ms();
    std::string content;
    int err = 0;
    const bool read = slurp((setup.root / file).string(), content, err);
    const auto ended = monotonic_ms();
    std::fprintf(out, "%lld %lld %s %s\n", static_cast<long long>(began), static_cast<long long>(ended),
                 read ? fingerprint(content).c_str() : (std::string("!") + std::to_string(err)).c_str(), file.c_str());
  }
  return std::fclose(out) == 0 ? 0 : 2;
}

// A line of a timeline or of a reader's reads: "<began> <ended> <state>
// <path>", where the state is "-", "!<errno>" or a fingerprint ("<size> B
// #<hash>") and the path may hold spaces.
static bool parse_line(const std::string& line, long long& began, long long& ended, std::string& state, std::string& path) {
  int used = 0;
  if (std::sscanf(line.c_str(), "%lld %lld %n", &began, &ended, &used) < 2) return false;
  const auto at = static_cast<std::size_t>(used);
  const int words = line.compare(at, 1, "-") == 0 || line.compare(at, 1, "!") == 0 ? 1 : 3;
  std::size_t end = at;
  for (int w = 0; w < words; ++w) {
    end = line.find(' ', end == at ? at : end + 1);
    if (end == std::string::npos) return false;
  }
  state = line.substr(at, end - at);
  path = line.substr(end + 1);
  return true;
}

std::set<std::string> touched_files(const fs::path& out, int writers) {
  std::set<std::string> paths;
  for (int id = 0; id < writers; ++id)
    for (const auto& line : lines_of(timeline_file(out, id))) {
      long long began = 0, ended = 0;
      std::string state, path;
      if (parse_line(line, began, ended, state, path)) paths.insert(std::move(path));
    }
  return paths;
}

ReadCheck check_reads(const fs::path& out, int writers, int readers) {
  struct Version {
    long long began, ended;
    std::string state;  // a fingerprint, or "-" for none
  };
  std::map<std::string, std::vector<Version>> versions;
  std::set<std::string> unsure;
  for (int id = 0; id < writers; ++id) {
    for (const auto& line : lines_of(timeline_file(out, id))) {
      Version v;
      std::string path;
      if (parse_line(line, v.began, v.ended, v.state, path)) versions[path].push_back(std::move(v));
    }
    for (auto& p : lines_of(unsure_file(out, id))) unsure.insert(std::move(p));
  }
  auto is_unsure = [&](const std::string& path) {
    for (const auto& u : unsure)
      if (path == u || within(path, u)) return true;
    return false;
  };
  ReadCheck check;
  for (int id = 0; id < readers; ++id) {
    for (const auto& line : lines_of(reads_file(out, id))) {
      long long began = 0, ended = 0;
      std::string got, path;
      if (!parse_line(line, began, ended, got, path)) continue;
      ++check.reads;
      if (is_unsure(path)) continue;
      // The state the path had all through the read, unless a writer changed
      // it meanwhile (the milliseconds are rounded down: one to spare).
      std::string want = "-";
      bool steady = true;
      if (auto it = versions.find(path); it != versions.end()) {
        for (const auto& v : it->second) {
          if (v.began <= ended + 1 && v.ended + 1 >= began) {
            steady = false;
            break;
          }
          if (v.ended < began) want = v.state;
        }
      }
      if (!steady) continue;
      ++check.checked;
      const bool missing = got == tagged('!', ENOENT, "");
      if (got == want || (missing && want == "-")) continue;
      std::string text = tagged('r', id, " t=");
      text += std::to_string(began);
      text += "..";
      text += std::to_string(ended);
      text += " read " + path + ": ";
      text += got.starts_with("!") ? std::strerror(std::stoi(got.substr(1))) : got;
      text += ", the writer's model: ";
      text += want == "-" ? "none" : want;
      check.wrong.push_back(std::move(text));
    }
  }
  return check;
}

}  // namespace korvel_test::stress
