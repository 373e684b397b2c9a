// The adapter's file contents over a real cache folder and the test server:
// handles, reads from the cache copy, from a running download and from the
// server's thumbnail, writes and truncations with what they record and
// download, and the races between an edit and a finishing download.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/gates/gates.hpp"
#include "engine/state/state.hpp"
#include "engine/upload/upload.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/port.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/file.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/adapter/io_hook.hpp"
#include "support/adapter_fixture.hpp"
#include "support/eventually.hpp"
#include "support/quorvanta_server.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
namespace engine = korvel_core::engine;
namespace download = korvel_core::engine::download;
using korvel_core::Expected;
using korvel_core::IoError;
using korvel_core::model::Observation;
using korvel_core::path::RelPath;
using korvel_linux::adapter::File;
using korvel_test::eventually;
using korvel_test::read_file;
using korvel_test::write_file;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The bytes read as text, or the error's text after "error: ".
std::string text(const Expected<std::vector<std::uint8_t>, IoError>& r) {
  if (!r) return "error: " + r.error().to_string();
  return std::string(r->begin(), r->end());
}

std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>('a' + rng() % 26);
  return out;
}

bool same_inode(const File& file, const std::filesystem::path& p) {
  struct ::stat a {}, b {};
  return ::fstat(file.fd(), &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// A point in a transfer where the server waits for the test. The server's
// hook shares the pause's state, so a server thread still leaving the pause
// never touches a pause the test has already dropped.
class Pause {
 public:
  void open() {
    std::call_once(s_->open_once, [&] { s_->open_p.set_value(); });
  }
  bool wait_reached() { return s_->reached.wait_for(30s) == std::future_status::ready; }
  std::function<void()> hook() {
    return [s = s_] {
      std::call_once(s->reach_once, [&] { s->reached_p.set_value(); });
      s->opened.wait_for(60s);
    };
  }

 private:
  struct State {
    std::promise<void> reached_p, open_p;
    std::shared_future<void> reached = reached_p.get_future().share();
    std::shared_future<void> opened = open_p.get_future().share();
    std::once_flag reach_once, open_once;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// What the adapter's pause point runs: the body a test installs, once.
std::mutex hook_mutex;
std::function<void(const RelPath&)> hook_body;

void run_hook(const RelPath& path) {
  std::function<void(const RelPath&)> body;
  {
    std::lock_guard lock(hook_mutex);
    body = std::exchange(hook_body, nullptr);
  }
  if (body) body(path);
}

// Installs `body` at the adapter's pause point while it lives.
class HookGuard {
 public:
  explicit HookGuard(std::function<void(const RelPath&)> body) {
    {
      std::lock_guard lock(hook_mutex);
      hook_body = std::move(body);
    }
    korvel_linux::adapter::fs::io_hook::set(&run_hook);
  }
  ~HookGuard() {
    korvel_linux::adapter::fs::io_hook::set(nullptr);
    std::lock_guard lock(hook_mutex);
    hook_body = nullptr;
  }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;
};

class FsIoTest : public korvel_test::AdapterFixture {
 protected:
  FsIoTest() { start(); }
  ~FsIoTest() override {
    for (auto& p : pauses) p->open();
  }

  engine::Engine& eng() const { return *adapter->engine(); }

  Expected<void, IoError> hydrate(const std::string& name) {
    return eng().block_on(engine::cache::Cache(adapter->engine()).hydrate(RelPath(name)));
  }
  // Puts the file on the server and makes its cache copy current.
  void cached(const std::string& name, const std::string& content) {
    put(name, content);
    auto done = hydrate(name);
    ASSERT_TRUE(done) << done.error().to_string();
    ASSERT_EQ(read_file(cache_path(name)), content);
  }
  std::size_t downloads() const { return requests("GET", "/api/files/cat"); }
  bool local_only(const std::string& name) { return eng().ledger()->ledger.local_only.contains(RelPath(name)); }
  std::optional<Observation> observed(const std::string& name) {
    auto s = eng().ledger();
    auto it = s->ledger.observations.find(RelPath(name));
    if (it == s->ledger.observations.end()) return std::nullopt;
    return it->second;
  }
  Observation served(const std::string& name) {
    struct ::stat meta {};
    EXPECT_EQ(::stat(server_path(name).c_str(), &meta), 0);
    return Observation::of_local(meta);
  }
  std::shared_ptr<download::Reader> reader_of(const std::string& name) {
    auto& readers = eng().transfers().readers;
    std::lock_guard lock(readers.mutex);
    auto it = readers.map.find(RelPath(name));
    return it == readers.map.end() ? nullptr : it->second;
  }

  // Starts the download of `name` and holds it at the server once `after`
  // bytes have gone out; the reader of the running download.
  std::shared_ptr<download::Reader> held_download(const std::string& name, std::uint64_t after, Pause*& pause) {
    pause = pauses.emplace_back(std::make_unique<Pause>()).get();
    server->inject("GET", "/api/files/cat", korvel_test::Fault{.pause_after = after, .resume = pause->hook()});
    auto started = eng().block_on(engine::cache::Cache(adapter->engine()).prefetch(RelPath(name)));
    EXPECT_TRUE(started) << started.error().to_string();
    EXPECT_TRUE(pause->wait_reached());
    return reader_of(name);
  }
  static bool ended(const download::Reader& reader) {
    return !std::holds_alternative<download::status::Running>(reader.progress().get().status.v);
  }

  std::vector<std::unique_ptr<Pause>> pauses;
};

TEST_F(FsIoTest, ReadsOfTheCacheCopyWithAndWithoutAHandleFile) {
  cached("docs/ten.txt", "0123456789");
  const RelPath path("docs/ten.txt");
  const std::uint64_t with_file = fs().opened(path, false);
  ASSERT_TRUE(fs().file(with_file, path));
  // A number the table never issued reads the copy by its path.
  const std::uint64_t without_file = 999;

  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    std::string want;
  };
  for (const Case& c : {Case{0, 4, "0123"}, Case{8, 10, "89"}, Case{10, 10, ""}, Case{25, 3, ""}, Case{3, 0, ""}}) {
    for (std::uint64_t fh : {with_file, without_file}) {
      SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size) + " fh " +
                   std::to_string(fh));
      EXPECT_EQ(text(fs().read(fh, path, c.offset, c.size)), c.want);
    }
  }

  // Without a copy, the path cannot be read: not found.
  auto missing = fs().read(without_file, RelPath("docs/none.txt"), 0, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().code(), ENOENT);
  fs().closed(with_file);
}

TEST_F(FsIoTest, HandleZeroReadsTheServersThumbnail) {
  put("pics/cat.jpg", "not really a picture");
  const RelPath path("pics/cat.jpg");
  // The test server's stand-in image: the PNG signature and the file's name.
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + "cat.jpg";
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    std::string want;
  };
  for (const Case& c : {Case{0, 100, image}, Case{8, 3, "cat"}, Case{12, 50, "jpg"}, Case{15, 5, ""},
                        Case{200, 5, ""}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(text(fs().read(0, path, c.offset, c.size)), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(cache_path("pics/cat.jpg"))) << "a thumbnail is no cache copy";

  auto missing = fs().read(0, RelPath("pics/none.jpg"), 0, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
}

TEST_F(FsIoTest, AHandleOpenedDuringADownloadReadsThroughItsReaderThenTheFinishedCopy) {
  const std::string content = random_text(300 * 1024, 1);
  put("big.txt", content);
  const RelPath path("big.txt");
  Pause* pause = nullptr;
  auto reader = held_download("big.txt", 64 * 1024, pause);
  ASSERT_TRUE(reader);

  const std::uint64_t fh = fs().opened(path, false);
  EXPECT_FALSE(fs().file(fh, path)) << "the copy is not there yet";
  // Bytes already received are served at once, while the server holds the rest.
  EXPECT_EQ(text(fs().read(fh, path, 1000, 4096)), content.substr(1000, 4096));
  // A read past them waits for them; one across the end gets the tail.
  auto later = std::async(std::launch::async, [&] { return text(fs().read(fh, path, 200 * 1024, 8192)); });
  auto tail = std::async(std::launch::async, [&] { return text(fs().read(fh, path, content.size() - 10, 50)); });
  pause->open();
  EXPECT_EQ(later.get(), content.substr(200 * 1024, 8192));
  EXPECT_EQ(tail.get(), content.substr(content.size() - 10));

  ASSERT_TRUE(eventually([&] { return ended(*reader) && !reader_of("big.txt"); }));
  // Finished: read by the path, the handle still without a file.
  EXPECT_FALSE(fs().file(fh, path));
  EXPECT_EQ(text(fs().read(fh, path, 5, 7)), content.substr(5, 7));
  EXPECT_EQ(downloads(), 1u);
  fs().closed(fh);
}

// A download that fails every time it is made: reads get EIO, or "no such
// file" when the server says so, whether they wait on the download or come
// after it has ended (and fetch the file again). Once the server answers
// well, the same handle reads the file.
TEST_F(FsIoTest, ReadsOfADownloadThatKeepsFailingGetItsErrorWhetherTheyWaitOrComeAfter) {
  struct Case {
    const char* what;
    korvel_test::Fault fault;
    int want;
  };
  const Case cases[] = {
      {"body cut", {.truncate_after = 50 * 1024}, EIO},
      {"not found", {.status = 404}, ENOENT},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "failing" + std::to_string(n++) + ".txt";
    const RelPath path(name);
    const std::string content = random_text(200 * 1024, 7);
    put(name, content);
    for (int i = 0; i < 20; ++i) server->inject("GET", "/api/files/cat", c.fault);
    auto started = eng().block_on(engine::cache::Cache(adapter->engine()).prefetch(path));
    ASSERT_TRUE(started) << started.error().to_string();
    const std::uint64_t fh = fs().opened(path, false);
    auto read = fs().read(fh, path, 150 * 1024, 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), c.want) << read.error().to_string();
    EXPECT_NE(read.error().to_string().find("download failed"), std::string::npos) << read.error().to_string();

    ASSERT_TRUE(eventually([&] { return !reader_of(name); }));
    read = fs().read(fh, path, 0, 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), c.want) << read.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(cache_path(name)));

    server->clear_faults();
    EXPECT_EQ(text(fs().read(fh, path, 150 * 1024, 100)), content.substr(150 * 1024, 100));
    EXPECT_EQ(read_file(cache_path(name)), content);
    fs().closed(fh);
  }
}

TEST_F(FsIoTest, LocalContentWinsOverARunningDownloadAndATruncateToZeroDoesNotWaitForIt) {
  const std::string content = random_text(300 * 1024, 2);
  put("notes.txt", content);
  const RelPath path("notes.txt");
  Pause* pause = nullptr;
  auto reader = held_download("notes.txt", 64 * 1024, pause);
  ASSERT_TRUE(reader);

  // The server still holds the download, and the truncation is done anyway.
  ASSERT_TRUE(fs().truncate(path, 0));
  EXPECT_FALSE(ended(*reader));
  EXPECT_TRUE(local_only("notes.txt"));
  const std::uint64_t fh = fs().opened(path, true);
  ASSERT_TRUE(fs().file(fh, path));
  ASSERT_TRUE(fs().write(fh, path, 0, bytes("mine")));

  // Reads are served from the local copy, not from the download's reader.
  ASSERT_EQ(reader_of("notes.txt"), reader);
  EXPECT_EQ(text(fs().read(fh, path, 0, 100)), "mine");
  EXPECT_EQ(text(fs().read(999, path, 1, 2)), "in");

  // The download ends without taking the local copy's place.
  pause->open();
  ASSERT_TRUE(eventually([&] { return ended(*reader); }));
  EXPECT_TRUE(std::holds_alternative<download::status::Failed>(reader->progress().get().status.v));
  EXPECT_EQ(read_file(cache_path("notes.txt")), "mine");
  fs().closed(fh);
  EXPECT_TRUE(eventually([&] { return read_file(server_path("notes.txt")) == "mine"; }));
}

TEST_F(FsIoTest, WritesThroughAHandleFileAndByThePath) {
  cached("w/held.txt", "0123456789");
  put("w/far.txt", "abcdefghij");
  const RelPath held("w/held.txt"), far("w/far.txt");
  const std::size_t before = downloads();

  // Through the handle's file: no download, even for a copy the server has
  // since changed; the change is recorded with the bytes.
  put("w/held.txt", "changed on the server");
  const std::uint64_t fh = fs().opened(held, true);
  ASSERT_TRUE(fs().file(fh, held));
  auto n = fs().write(fh, held, 2, bytes("XY"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(read_file(cache_path("w/held.txt")), "01XY456789");
  EXPECT_TRUE(local_only("w/held.txt"));
  EXPECT_EQ(downloads(), before);

  // Without a file and without a copy: the whole file is fetched first,
  // then written into; the file opened for it is not kept in the handle.
  const std::uint64_t bare = fs().opened(far, true);
  ASSERT_FALSE(fs().file(bare, far));
  n = fs().write(bare, far, 8, bytes("1234"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(read_file(cache_path("w/far.txt")), "abcdefgh1234");
  EXPECT_EQ(downloads(), before + 1);
  EXPECT_TRUE(local_only("w/far.txt"));
  EXPECT_FALSE(fs().file(bare, far));

  // A current copy is not fetched again for a write by the path.
  n = fs().write(bare, far, 0, bytes("A"));
  ASSERT_TRUE(n);
  EXPECT_EQ(read_file(cache_path("w/far.txt")), "Abcdefgh1234");
  EXPECT_EQ(downloads(), before + 1);

  // A file the server does not have and the cache does not hold: nothing
  // to hydrate, nothing recorded.
  auto lost = fs().write(0, RelPath("w/none.txt"), 0, bytes("x"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), IoError::Kind::NotFound);
  EXPECT_FALSE(local_only("w/none.txt"));

  fs().closed(fh);
  fs().closed(bare);
  // Closed, the edits go up.
  EXPECT_TRUE(eventually([&] { return read_file(server_path("w/far.txt")) == "Abcdefgh1234"; }));
}

TEST_F(FsIoTest, TruncateToZeroOfAnUntrackedPathRecordsTheServersVersionAndDownloadsNothing) {
  put("t/zero.txt", "some old content");
  const Observation server_version = served("t/zero.txt");
  ASSERT_FALSE(observed("t/zero.txt"));

  ASSERT_TRUE(fs().truncate(RelPath("t/zero.txt"), 0));
  EXPECT_EQ(observed("t/zero.txt"), server_version);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(std::filesystem::file_size(cache_path("t/zero.txt")), 0u);
  EXPECT_TRUE(local_only("t/zero.txt"));

  // A path the server lacks as well: the copy and its folders are made.
  ASSERT_TRUE(fs().truncate(RelPath("t/deep/er/made.txt"), 0));
  EXPECT_EQ(std::filesystem::file_size(cache_path("t/deep/er/made.txt")), 0u);
  EXPECT_EQ(downloads(), 0u);

  // The upload that follows expects the version learnt: it replaces it.
  EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(server_path("t/zero.txt")) == 0; }));
}

TEST_F(FsIoTest, TruncateAboveZeroHydratesFirst) {
  put("t/cut.txt", "0123456789");
  ASSERT_TRUE(fs().truncate(RelPath("t/cut.txt"), 4));
  EXPECT_EQ(read_file(cache_path("t/cut.txt")), "0123");
  EXPECT_EQ(downloads(), 1u);
  // Growing a current copy fills with zeros and fetches nothing more.
  ASSERT_TRUE(fs().truncate(RelPath("t/cut.txt"), 6));
  EXPECT_EQ(read_file(cache_path("t/cut.txt")), std::string("0123\0\0", 6));
  EXPECT_EQ(downloads(), 1u);

  // A hydration that fails ends the call with nothing recorded.
  auto missing = fs().truncate(RelPath("t/none.txt"), 3);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(local_only("t/none.txt"));
  EXPECT_FALSE(std::filesystem::exists(cache_path("t/none.txt")));

  EXPECT_TRUE(
      eventually([&] { return read_file(server_path("t/cut.txt")) == std::string("0123\0\0", 6); }));
}

TEST_F(FsIoTest, ClosedBalancesTheWritersAndIgnoresUnknownNumbers) {
  cached("c.txt", "c");
  const RelPath path("c.txt");
  auto writers = [&] {
    auto s = eng().state();
    auto it = s->journal.writers.find(path);
    return it == s->journal.writers.end() ? 0u : it->second;
  };
  const std::uint64_t a = fs().opened(path, true);
  const std::uint64_t b = fs().opened(path, true);
  const std::uint64_t r = fs().opened(path, false);
  EXPECT_LT(a, b);
  EXPECT_EQ(writers(), 2u);
  fs().closed(r);
  EXPECT_EQ(writers(), 2u);
  fs().closed(a);
  EXPECT_EQ(writers(), 1u);
  fs().closed(a);  // no longer registered: nothing
  fs().closed(12345);
  EXPECT_EQ(writers(), 1u);
  fs().closed(b);
  EXPECT_EQ(writers(), 0u);
  EXPECT_FALSE(fs().file(b, path));
}

// A copy put in place behind an open handle: a writer's handle moves on to
// it, and so does a reader's beside a writer (it must read what the writer
// writes); a reader's alone keeps reading the version it opened.
TEST_F(FsIoTest, AFileFollowsACopyPutInPlaceBehindTheHandle) {
  struct Case {
    const char* name;
    bool writable;
    bool writer_beside;
    bool follows;
  };
  for (const Case& c : {Case{"f/writer.txt", true, false, true}, Case{"f/reader.txt", false, false, false},
                        Case{"f/shared.txt", false, true, true}}) {
    SCOPED_TRACE(c.name);
    cached(c.name, "first");
    const RelPath path(c.name);
    const std::uint64_t fh = fs().opened(path, c.writable);
    const std::uint64_t writer = c.writer_beside ? fs().opened(path, true) : 0;
    auto first = fs().file(fh, path);
    ASSERT_TRUE(first);
    EXPECT_EQ(fs().file(fh, path), first) << "the same copy: the same file";

    // A download puts its copy in place by renaming, as this does.
    const auto fresh = cache_path(std::string(c.name) + ".new");
    write_file(fresh, "second");
    std::filesystem::rename(fresh, cache_path(c.name));
    if (c.follows) {
      auto second = fs().file(fh, path);
      ASSERT_TRUE(second);
      EXPECT_NE(second, first);
      EXPECT_TRUE(same_inode(*second, cache_path(c.name)));
      EXPECT_EQ(fs().file(fh, path), second) << "the handle keeps the new file";
      EXPECT_EQ(text(fs().read(fh, path, 0, 100)), "second");
    } else {
      EXPECT_FALSE(fs().file(fh, path)) << "the path's copy is not the reader's file";
      EXPECT_EQ(text(fs().read(fh, path, 0, 100)), "first");
      EXPECT_EQ(text(fs().read(fh, path, 2, 100)), "rst") << "again";
    }
    fs().closed(fh);
    if (writer) fs().closed(writer);
  }

  // Neither an unknown number nor a handle without a file opens anything.
  const RelPath path("f/reader.txt");
  EXPECT_FALSE(fs().file(777, path));
  const std::uint64_t bare = fs().opened(RelPath("f/b.txt"), false);
  write_file(cache_path("f/b.txt"), "late");
  EXPECT_FALSE(fs().file(bare, RelPath("f/b.txt")));
  fs().closed(bare);
}

// Reads of one handle on several threads while copies are put in place
// behind it and the handle is closed: each read sees one whole copy. A
// writer's handle, which follows each copy.
TEST_F(FsIoTest, ConcurrentReadsOfOneHandleWhileItsCopyIsReplacedAndItCloses) {
  const std::string a(4096, 'a'), b(4096, 'b');
  cached("many.txt", a);
  const RelPath path("many.txt");
  const std::uint64_t fh = fs().opened(path, true);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string got = text(fs().read(fh, path, 0, 4096));
        if (got != a && got != b) ++bad;
        ++reads;
      }
    });
  // Copies are replaced until the readers have made a good many reads.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int round = 0; (round < 50 || reads < 500) && std::chrono::steady_clock::now() < until; ++round) {
    const auto fresh = cache_path("many.txt.new");
    write_file(fresh, round % 2 ? a : b);
    std::filesystem::rename(fresh, cache_path("many.txt"));
  }
  EXPECT_GE(reads, 500);
  fs().closed(fh);
  const int at_close = reads;
  ASSERT_TRUE(eventually([&] { return reads > at_close + 50; }));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(fs().file(fh, path));
}

// An unpinned or evicted copy leaves its open readers reading what they
// opened, rather than failing half-way through the file.
TEST_F(FsIoTest, AnOpenReaderKeepsReadingAfterItsCopyIsRemoved) {
  struct Case {
    std::string name;
    std::function<void(const RelPath&)> remove;
  };
  const std::vector<Case> cases{
      {"unpin", [this](const RelPath& path) { engine::cache::Cache(adapter->engine()).unpin(path); }},
      {"evict",
       [this](const RelPath&) {
         auto done = engine::cache::Cache(adapter->engine()).evict(data_path() / "cache");
         ASSERT_TRUE(done) << done.error().to_string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "r/" + c.name + ".txt";
    const std::string content = random_text(300, 3);
    cached(name, content);
    const RelPath path(name);
    const std::uint64_t fh = fs().opened(path, false);
    EXPECT_EQ(text(fs().read(fh, path, 0, 100)), content.substr(0, 100));

    c.remove(path);
    ASSERT_FALSE(std::filesystem::exists(cache_path(name)));
    EXPECT_EQ(text(fs().read(fh, path, 100, 150)), content.substr(100, 150));
    EXPECT_EQ(text(fs().read(fh, path, 290, 100)), content.substr(290));
    // The facade's own answer is unchanged: no file for a copy that is gone.
    EXPECT_FALSE(fs().file(fh, path));
    fs().closed(fh);
  }
}

// A download that finishes while a truncation holds its copy open must not
// put the server's old content back: the truncation reaches the copy the
// path names, and the empty file is what goes up.
TEST_F(FsIoTest, ADownloadFinishingDuringATruncateDoesNotBringTheOldContentBack) {
  const std::string content = random_text(200 * 1024, 4);
  put("race/t.txt", content);
  const RelPath path("race/t.txt");
  Pause* pause = nullptr;
  auto reader = held_download("race/t.txt", 32 * 1024, pause);
  ASSERT_TRUE(reader);

  HookGuard hook([&](const RelPath& at) {
    EXPECT_EQ(at, path);
    pause->open();
    EXPECT_TRUE(eventually([&] { return ended(*reader); })) << "the download did not end";
  });
  ASSERT_TRUE(fs().truncate(path, 0));
  ASSERT_TRUE(ended(*reader)) << "the pause point was not reached";

  EXPECT_EQ(std::filesystem::file_size(cache_path("race/t.txt")), 0u);
  EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(server_path("race/t.txt")) == 0; }))
      << "the server kept " << std::filesystem::file_size(server_path("race/t.txt")) << " bytes";
}

// An edit is recorded before it reaches the cache copy. When the record's
// upload runs in between (a stalled thread), it sends the copy as it was
// and empties the journal; the edit that lands afterwards must still go up,
// and the path must stay local meanwhile, or its size would be the
// server's older one.
TEST_F(FsIoTest, AnEditThatReachesTheCopyAfterAnUploadTookItsRecordStillGoesUp) {
  struct Case {
    const char* name;
    std::function<Expected<void, IoError>(const RelPath&)> edit;
    std::string want;
  };
  const std::string before = random_text(1507, 8);
  const Case cases[] = {
      {"late/length.txt",
       [this](const RelPath& path) { return fs().truncate(path, 7275); },
       before + std::string(7275 - before.size(), '\0')},
      {"late/bytes.txt",
       [this](const RelPath& path) -> Expected<void, IoError> {
         auto n = fs().write(0, path, 1000, bytes("late bytes"));
         if (!n) return korvel_core::unexpected(n.error());
         return {};
       },
       before.substr(0, 1000) + "late bytes" + before.substr(1010)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cached(c.name, before);
    const RelPath path(c.name);
    HookGuard hook([&](const RelPath& at) {
      EXPECT_EQ(at, path);
      EXPECT_TRUE(eventually([&] { return eng().unsent() == 0; })) << "the recorded write was not sent";
    });
    auto done = c.edit(path);
    ASSERT_TRUE(done) << done.error().to_string();
    ASSERT_TRUE(read_file(cache_path(c.name)) == c.want) << "the edit is not in the copy";
    EXPECT_TRUE(local_only(c.name) || eng().unsent() > 0) << "the edit is known to nothing";
    EXPECT_TRUE(eventually([&] { return read_file(server_path(c.name)) == c.want; }))
        << "the server kept " << std::filesystem::file_size(server_path(c.name)) << " bytes";
  }
}

// The same for a write through a handle whose copy a finishing download
// replaces just before the write is recorded: the bytes land in the new copy.
// A conflict sets the path's local content aside (under its conflicted
// copy's name) a moment before it is settled: a read meanwhile is served the
// server's version, not "no such file".
TEST_F(FsIoTest, AReadOfAPathWhoseContentWasSetAsideGetsTheServersVersion) {
  put("aside/f.txt", "the server's");
  const RelPath path("aside/f.txt");
  // Open for writing, it holds the edit back from the scheduler.
  const std::uint64_t writer = fs().opened(path, true);
  ASSERT_TRUE(fs().write(writer, path, 0, bytes("mine")));
  ASSERT_TRUE(local_only("aside/f.txt"));
  std::filesystem::remove(cache_path("aside/f.txt"));
  const std::uint64_t reader = fs().opened(path, false);
  auto got = fs().read(reader, path, 0, 100);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(std::string(got->begin(), got->end()), "the server's");
  fs().closed(reader);
  fs().closed(writer);
}

// A download of the server's newer version that was already running when
// the file was opened for writing, and finishes during a write through the
// handle, does not land under the writer: the write goes into the version
// the writer opened, and the save of it must not replace the newer version
// unseen, so the edited file becomes a conflicted copy beside it.
TEST_F(FsIoTest, ADownloadFinishingDuringAHandleWriteDoesNotLandUnderTheWriter) {
  const std::string older = random_text(1000, 5);
  cached("race/w.txt", older);
  const std::string newer = random_text(150 * 1024, 6);
  put("race/w.txt", newer);
  const RelPath path("race/w.txt");
  Pause* pause = nullptr;
  auto reader = held_download("race/w.txt", 32 * 1024, pause);
  ASSERT_TRUE(reader);
  const std::uint64_t fh = fs().opened(path, true);
  ASSERT_TRUE(fs().file(fh, path));

  HookGuard hook([&](const RelPath&) {
    pause->open();
    EXPECT_TRUE(eventually([&] { return ended(*reader); })) << "the download did not end";
  });
  auto n = fs().write(fh, path, 0, bytes("EDIT"));
  ASSERT_TRUE(n);
  ASSERT_TRUE(ended(*reader)) << "the pause point was not reached";
  EXPECT_TRUE(std::holds_alternative<download::status::Failed>(reader->progress().get().status.v))
      << "the download landed under the writer";

  const std::string want = "EDIT" + older.substr(4);
  const std::string copy = read_file(cache_path("race/w.txt"));
  EXPECT_EQ(copy.substr(0, 8), want.substr(0, 8));
  EXPECT_TRUE(copy == want) << "the copy holds " << copy.size() << " bytes, not the writer's version edited";
  fs().closed(fh);
  namespace upload = korvel_core::engine::upload;
  const std::string copy_name =
      upload::conflict_name("w.txt", upload::device_for_names(korvel_core::port::host_device()), 0);
  const auto diverted = server_path("race/" + copy_name);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(diverted) && read_file(diverted) == want; }))
      << "the server did not get the edited file as a conflicted copy";
  EXPECT_TRUE(read_file(server_path("race/w.txt")) == newer) << "the newer version was replaced unseen";
}

}  // namespace
