// The kernel's pages of the mount's files, on a real mount: a warm file
// opened again keeps them, so its re-read never leaves the kernel, and
// whatever changes the file's cache copy, no reader is served the old
// bytes afterwards: a new open reads the file as it is now, and a
// descriptor opened before reads what was done to the file through the
// mount, while it keeps the version it opened when another client
// replaces the file, as a local file system's descriptor does.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/path.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/wire/contents.hpp"
#include "support/case_names.hpp"
#include "support/eventually.hpp"
#include "support/mount_fixture.hpp"
#include "support/pause.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t file_size = 1 << 20;
constexpr std::size_t page = 4096;

// A version of the file that differs from every other version in every page.
std::string version(char seed) {
  std::string out(file_size, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(seed + (i * 7) % 61);
  return out;
}

// Everything the descriptor reads from the start of the file.
std::string pread_all(int fd) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n <= 0) return n < 0 ? "(error " + std::to_string(errno) + ")" : out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// What a new open of the file reads.
std::string read_new(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return "(open error " + std::to_string(errno) + ")";
  auto out = pread_all(fd);
  ::close(fd);
  return out;
}

// How many of the open file's pages the kernel holds, without reading any.
std::size_t resident(int fd) {
  struct ::stat st {};
  std::size_t count = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      std::vector<unsigned char> in((size + page - 1) / page);
      if (::mincore(map, size, in.data()) == 0) {
        for (auto c : in) count += c & 1;
      }
      ::munmap(map, size);
    }
  }
  return count;
}

// How many of the file's pages the kernel holds once a new open of it is
// answered, before anything is read through that open.
std::size_t resident_after_open(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  const std::size_t count = resident(fd);
  ::close(fd);
  return count;
}

class PageCache;

struct Change {
  const char* what;
  // Follow the server's change stream; without it the listings expire by
  // the clock alone.
  bool stream = true;
  bool pinned = false;
  // Changes the file while `held`, a descriptor that has read all of it,
  // stays open, and returns once the mount has taken the change in.
  std::function<void(PageCache&, int held)> act;
  // What the held descriptor and a new open read afterwards.
  std::string held_sees;
  std::string new_sees;
};

const std::string v1 = version('a');
const std::string v2 = version('A');

std::string patched() {
  std::string out = v1;
  out.replace(100'000, 5000, std::string(5000, 'X'));
  return out;
}

// Which version of the file `got` is, as short as a failure message needs.
std::string which(const std::string& got) {
  if (got == v1) return "the first version";
  if (got == v2) return "the second version";
  if (got == patched()) return "the first version, written over";
  if (got.size() < v1.size() && v1.starts_with(got)) return "the first version cut to " + std::to_string(got.size());
  std::size_t first = 0;
  while (first < got.size() && first < v1.size() && got[first] == v1[first]) ++first;
  std::size_t second = 0;
  while (second < got.size() && second < v2.size() && got[second] == v2[second]) ++second;
  return std::to_string(got.size()) + " bytes, the first version's up to " + std::to_string(first) +
         ", the second's up to " + std::to_string(second);
}

class PageCache : public MountFixture, public ::testing::WithParamInterface<std::size_t> {
 public:
  static const std::vector<Change>& cases();

  fs::path f() const { return at("f.bin"); }

  // Another client's edit of the server's file, stamped a minute later
  // than the last one so that no listing can take it for the old version.
  void server_edit(const std::string& content) {
    struct ::stat before {};
    ::stat(served("f.bin").c_str(), &before);
    write_file(served("f.bin"), content);
    const ::timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 60, 0}};
    ::utimensat(AT_FDCWD, served("f.bin").c_str(), times, 0);
  }
  // The mount shows the server's edit: the change notice came in.
  bool shows_server_edit() {
    struct ::stat mine {}, theirs {};
    return ::stat(f().c_str(), &mine) == 0 && ::stat(served("f.bin").c_str(), &theirs) == 0 &&
           mine.st_mtim.tv_sec == theirs.st_mtim.tv_sec;
  }
  void pin() { ASSERT_EQ(::setxattr(f().c_str(), "user.pin", "always", 6, 0), 0) << std::strerror(errno); }

  std::shared_ptr<korvel_core::async::clock::ManualClock> clock =
      std::make_shared<korvel_core::async::clock::ManualClock>();
  Pause pause;
};

const std::vector<Change>& PageCache::cases() {
  static const std::vector<Change> all = {
      {"a server edit arriving through the change stream", true, false,
       [](PageCache& t, int held) {
         t.server_edit(v2);
         ASSERT_TRUE(eventually([&] { return resident(held) == 0; })) << "the change notice";
       },
       v1, v2},
      {"a server edit found when the listing expires", false, false,
       [](PageCache& t, int) {
         t.server_edit(v2);
         t.clock->advance(1h);
       },
       v1, v2},
      // The descriptor reads the old copy again after the change notice
      // dropped its pages; then the pin's download puts the new copy in
      // place under it, with no open of the file in between: the
      // descriptor keeps the version it opened.
      {"a download landing under an open descriptor", true, true,
       [](PageCache& t, int held) {
         t.server_edit(v2);
         ASSERT_TRUE(eventually([&] { return resident(held) == 0; })) << "the change notice";
         ASSERT_EQ(which(pread_all(held)), which(v1)) << "the copy is the old one until the download lands";
         const auto copy = t.dir / "data" / "cache" / "f.bin";
         struct ::stat old {};
         ASSERT_EQ(::stat(copy.c_str(), &old), 0);
         t.pin();
         ASSERT_TRUE(eventually([&] {
           struct ::stat now {};
           return ::stat(copy.c_str(), &now) == 0 && now.st_ino != old.st_ino;
         })) << "the download landed";
         EXPECT_EQ(which(pread_all(held)), which(v1));
       },
       v1, v2},
      // The new version's download stops halfway; a new open reads its first
      // half meanwhile, from its part file, and the descriptor opened before
      // its own version.
      {"a download landing after a partial one", true, false,
       [](PageCache& t, int held) {
         t.server->inject("GET", "/api/files/cat",
                          Fault{.pause_after = file_size / 2, .resume = t.pause.hook()});
         t.server_edit(v2);
         ASSERT_TRUE(eventually([&] { return t.shows_server_edit(); }));
         const int fd = ::open(t.f().c_str(), O_RDONLY);
         ASSERT_GE(fd, 0);
         // Well short of the half the server sent, kernel read-ahead included.
         std::string head(64 * 1024, '\0');
         ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
         EXPECT_TRUE(head == v2.substr(0, head.size()));
         ASSERT_EQ(::pread(held, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
         EXPECT_TRUE(head == v1.substr(0, head.size()));
         t.pause.open();
         ::close(fd);
         ASSERT_TRUE(eventually([&] { return read_file(t.dir / "data" / "cache" / "f.bin") == v2; }))
             << "the download landed";
       },
       v1, v2},
      {"a truncation through the mount", true, false,
       [](PageCache& t, int) { ASSERT_EQ(::truncate(t.f().c_str(), file_size / 3), 0); },
       v1.substr(0, file_size / 3), v1.substr(0, file_size / 3)},
      {"a write through another descriptor", true, false,
       [](PageCache& t, int) {
         const int fd = ::open(t.f().c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, std::string(5000, 'X').data(), 5000, 100'000), 5000);
         ::close(fd);
       },
       patched(), patched()},
      {"an eviction, then a server edit", true, false,
       [](PageCache& t, int held) {
         const auto& engine = t.adapter->engine();
         ASSERT_TRUE(korvel_core::engine::cache::Cache(engine).evict(t.adapter->tree().cache_root()));
         ASSERT_FALSE(fs::exists(t.dir / "data" / "cache" / "f.bin"));
         t.server_edit(v2);
         ASSERT_TRUE(eventually([&] { return resident(held) == 0; })) << "the change notice";
       },
       v1, v2},
      // A descriptor keeps the file it opened, whatever takes its name.
      {"a rename over the file", true, false,
       [](PageCache& t, int) {
         write_file(t.at("g.bin"), v2);
         ASSERT_EQ(::rename(t.at("g.bin").c_str(), t.f().c_str()), 0);
       },
       v1, v2},
  };
  return all;
}

TEST_P(PageCache, NoReaderIsServedTheOldBytes) {
  const Change& c = cases()[GetParam()];
  put("f.bin", v1);
  mount(c.stream, clock);
  if (c.pinned) pin();
  ASSERT_EQ(which(read_new(f())), which(v1));
  // The download puts its copy in place a moment after its last byte was read.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(dir / "data" / "cache" / "f.bin", ec) == file_size && !ec;
  })) << "the download landed";
  // A copy is trusted once its last change has settled; the open after that
  // refills the pages from it, and the next keeps them.
  std::this_thread::sleep_for(korvel_linux::wire::settled_after + 200ms);
  ASSERT_EQ(which(read_new(f())), which(v1));
  ASSERT_EQ(resident_after_open(f()), file_size / page) << "a warm open keeps the kernel's pages";

  const int held = ::open(f().c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};
  ASSERT_EQ(which(pread_all(held)), which(v1));

  c.act(*this, held);
  if (HasFatalFailure()) return;
  // From the first read on, before the kernel would find changed attributes
  // of the file by itself.
  EXPECT_EQ(which(read_new(f())), which(c.new_sees)) << "a new open";
  EXPECT_EQ(which(pread_all(held)), which(c.held_sees)) << "the open descriptor";
  // Nothing goes back to the old bytes later either, kept pages included.
  std::this_thread::sleep_for(korvel_linux::wire::settled_after + 200ms);
  EXPECT_EQ(which(read_new(f())), which(c.new_sees)) << "a new open, later";
  EXPECT_EQ(which(read_new(f())), which(c.new_sees)) << "a new open, later still";
  EXPECT_EQ(which(pread_all(held)), which(c.held_sees)) << "the open descriptor, later";
}

// A download put a longer version in place and the kernel has not heard of
// it yet (its notice is still on the way), so it holds the older copy's
// size: a new open of the file, current now, reads the whole of it all the
// same.
TEST_F(PageCache, ANewOpenReadsALongerCopyLandedUnheardOfWhole) {
  put("f.bin", v1);
  mount(false, clock);
  ASSERT_EQ(which(read_new(f())), which(v1));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(dir / "data" / "cache" / "f.bin", ec) == file_size && !ec;
  })) << "the download landed";
  const auto& engine = adapter->engine();
  engine->on_landed({});
  // The kernel takes the older size, for as long as attributes last.
  struct ::stat st {};
  ASSERT_EQ(::stat(f().c_str(), &st), 0);
  ASSERT_EQ(st.st_size, static_cast<off_t>(file_size));

  const std::string longer = v2 + std::string(100'000, 'z');
  server_edit(longer);
  clock->advance(1h);
  auto landed = engine->block_on(korvel_core::engine::cache::Cache(engine).hydrate(korvel_core::path::RelPath("f.bin")));
  ASSERT_TRUE(landed) << landed.error().to_string();
  ASSERT_TRUE(read_file(dir / "data" / "cache" / "f.bin") == longer) << "the longer version landed";

  const std::string got = read_new(f());
  EXPECT_TRUE(got == longer) << "read " << got.size() << " bytes of " << longer.size();
}

INSTANTIATE_TEST_SUITE_P(Changes, PageCache, ::testing::Range<std::size_t>(0, PageCache::cases().size()),
                         [](const auto& info) { return case_name(PageCache::cases()[info.param].what); });

}  // namespace
}  // namespace korvel_test
