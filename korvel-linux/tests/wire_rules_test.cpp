// The mount's fixed rules: attribute records, the errno rule, the
// thumbnailer guard, what a batch of remote changes asks of the kernel, the
// table of requests in flight, the notifier thread, the request pool and
// which cached pages an open may keep.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <thread>
#include <vector>

#include "korvel_core/engine/changes.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_linux/wire/attributes.hpp"
#include "korvel_linux/wire/contents.hpp"
#include "korvel_linux/wire/in_flight.hpp"
#include "korvel_linux/wire/inodes.hpp"
#include "korvel_linux/wire/landings.hpp"
#include "korvel_linux/wire/notifier.hpp"
#include "korvel_linux/wire/pool.hpp"
#include "korvel_linux/wire/thumbnailer.hpp"
#include "support/eventually.hpp"

namespace {

using korvel_core::IoError;
using korvel_core::engine::RemoteChanges;
using korvel_core::path::RelPath;
using namespace korvel_linux::wire;

TEST(Attributes, RecordFollowsTheAdapterAndRoundsBlocksUp) {
  using namespace std::chrono;
  auto when = system_clock::time_point(seconds(1700000000) + nanoseconds(123456789));
  struct Case {
    std::uint64_t size;
    bool dir;
    blkcnt_t blocks;
    mode_t mode;
  };
  for (auto c : {Case{513, false, 2, S_IFREG | 0644}, Case{0, false, 0, S_IFREG | 0644},
                 Case{512, false, 1, S_IFREG | 0644}, Case{0, true, 0, S_IFDIR | 0755}}) {
    auto st = attributes(7, {c.size, c.dir, when}, 1000, 100);
    EXPECT_EQ(st.st_ino, 7u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.size));
    EXPECT_EQ(st.st_blocks, c.blocks) << c.size;
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_blksize, 4096);
    for (auto t : {st.st_atim, st.st_mtim, st.st_ctim}) {
      EXPECT_EQ(t.tv_sec, 1700000000);
      EXPECT_EQ(t.tv_nsec, 123456789);
    }
  }
  // Before the epoch the nanoseconds stay positive.
  auto st = attributes(2, {0, false, system_clock::time_point(milliseconds(-1500))}, 0, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, -2);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
}

TEST(Attributes, ErrnoIsTheErrorsOwnElseEio) {
  EXPECT_EQ(errno_of(IoError::os(ENOTEMPTY)), ENOTEMPTY);
  EXPECT_EQ(errno_of(IoError::os(EAGAIN)), EAGAIN);
  EXPECT_EQ(errno_of(IoError::not_found()), ENOENT);
  EXPECT_EQ(errno_of(IoError(korvel_core::remote::error::Error::api("refused"))), EIO);
}

TEST(Thumbnailer, NamesAndImages) {
  for (const char* t : {"tumblerd", "thumbnailer", "gnome-thumbnailer", "evince-thumbnailer"})
    EXPECT_TRUE(is_thumbnailer(t)) << t;
  for (const char* t : {"tumbler", "thumbnailers", "cat", ""}) EXPECT_FALSE(is_thumbnailer(t)) << t;
  for (const char* n : {"a.JPG", "b.jpeg", "c.Png", ".jpg", ".jpeg"}) EXPECT_TRUE(is_image(n)) << n;
  for (const char* n : {"a.jp", "notes.txt", "", "jpg", "a.jpg.gz"}) EXPECT_FALSE(is_image(n)) << n;
  EXPECT_TRUE(executable_name(::getpid()).has_value());
  EXPECT_FALSE(executable_name(-5).has_value());
}

RemoteChanges changes_of(std::initializer_list<const char*> dirs, std::initializer_list<const char*> paths) {
  RemoteChanges c;
  for (auto d : dirs) c.dirs.insert(RelPath(d));
  for (auto p : paths) c.paths.insert(RelPath(p));
  return c;
}

TEST(Collect, AffectedKnownPathsGiveTheirNumbersAndTheirEntries) {
  InodeTable t;
  auto docs = t.ino(RelPath("docs"));
  auto old = t.ino(RelPath("docs/old"));
  auto deep = t.ino(RelPath("docs/old/x"));
  auto other = t.ino(RelPath("other"));

  // A new file in a known folder: the folder's inode and its entry in the root.
  auto saved = collect(t, changes_of({"docs"}, {"docs/new"}));
  EXPECT_EQ(saved.inodes, std::vector<std::uint64_t>{docs});
  ASSERT_EQ(saved.entries.size(), 1u);
  EXPECT_EQ(saved.entries[0], std::make_pair(std::uint64_t{1}, std::string("docs")));

  // A removed folder: everything known at or under it, each with its entry.
  auto removed = collect(t, changes_of({"docs"}, {"docs/old"}));
  std::set<std::uint64_t> inodes(removed.inodes.begin(), removed.inodes.end());
  EXPECT_EQ(inodes, (std::set<std::uint64_t>{docs, old, deep}));
  std::set<std::pair<std::uint64_t, std::string>> entries(removed.entries.begin(), removed.entries.end());
  EXPECT_EQ(entries, (std::set<std::pair<std::uint64_t, std::string>>{{1, "docs"}, {docs, "old"}, {old, "x"}}));

  // The root changed: every number, and no entry for the root itself.
  auto all = collect(t, changes_of({}, {""}));
  EXPECT_EQ(all.inodes.size(), 5u);
  EXPECT_EQ(all.entries.size(), 4u);
  (void)other;

  // Paths the kernel never saw, in a folder it never saw: nothing at all.
  auto unknown = collect(t, changes_of({"far/away"}, {"far/away/f"}));
  EXPECT_TRUE(unknown.inodes.empty());
  EXPECT_TRUE(unknown.entries.empty());
}

struct Sent {
  std::mutex mutex;
  std::vector<std::string> calls;
};

class FakeKernel final : public Kernel {
 public:
  explicit FakeKernel(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
  int inval_inode(std::uint64_t ino) override {
    std::lock_guard lock(sent_->mutex);
    sent_->calls.push_back("inode " + std::to_string(ino));
    return ino == 3 ? -ENOENT : 0;  // the kernel already dropped 3
  }
  int expire_entry(std::uint64_t parent, std::string_view name) override {
    std::lock_guard lock(sent_->mutex);
    sent_->calls.push_back("entry " + std::to_string(parent) + "/" + std::string(name));
    return 0;
  }

 private:
  std::shared_ptr<Sent> sent_;
};

TEST(Notifier, SendsInodesThenEntriesFromItsOwnThreadAndGoesOnAfterARefusal) {
  korvel_core::log::Capture capture;
  auto sent = std::make_shared<Sent>();
  Notifier notifier(std::make_unique<FakeKernel>(sent));
  notifier.post({{2, 3, 4}, {{1, "a"}, {2, "b"}}});
  notifier.settle();
  {
    std::lock_guard lock(sent->mutex);
    EXPECT_EQ(sent->calls,
              (std::vector<std::string>{"inode 2", "inode 3", "inode 4", "entry 1/a", "entry 2/b"}));
  }
  EXPECT_TRUE(capture.contains(korvel_core::log::Level::Debug,
                               "watch invalidate inode 3: " + std::error_code(ENOENT, std::generic_category()).message()));
  notifier.stop();
  notifier.post({{9}, {}});
  std::lock_guard lock(sent->mutex);
  EXPECT_EQ(sent->calls.size(), 5u) << "nothing is sent after stop";
}

using Entries = std::vector<std::pair<std::uint64_t, std::string>>;

// An inode notice waits for requests on that inode, an entry notice for
// requests on its parent folder (whose lock it takes), never for requests
// on the entry itself; what may go leaves the pending batch in order.
TEST(Notifier, TakesOutWhatNoUnansweredRequestHolds) {
  struct Case {
    const char* what;
    std::set<std::uint64_t> held;
    Invalidations ready;
    Invalidations left;
  };
  const Invalidations batch{{1, 4, 7}, {{1, "p"}, {4, "f"}, {4, "g"}, {7, "x"}}};
  const Case cases[] = {
      {"nothing in flight", {}, batch, {}},
      {"a rename in folder 4 holds its entries and its inode",
       {4},
       {{1, 7}, {{1, "p"}, {7, "x"}}},
       {{4}, {{4, "f"}, {4, "g"}}}},
      {"a request on the moved entry 7 holds back only 7's own notices",
       {7},
       {{1, 4}, {{1, "p"}, {4, "f"}, {4, "g"}}},
       {{7}, {{7, "x"}}}},
      {"an unrelated inode holds back nothing", {9}, batch, {}},
      {"everything held", {1, 4, 7}, {}, batch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Invalidations pending = batch;
    auto ready = take_ready(pending, [&](std::uint64_t ino) { return c.held.contains(ino); });
    EXPECT_EQ(ready.inodes, c.ready.inodes);
    EXPECT_EQ(ready.entries, c.ready.entries);
    EXPECT_EQ(pending.inodes, c.left.inodes);
    EXPECT_EQ(pending.entries, c.left.entries);
  }
}

TEST(InFlight, AnInodeIsHeldUntilEveryRequestOnItWasAnswered) {
  auto table = std::make_shared<InFlight>();
  auto rename = table->enter({4, 4, 0});  // within one folder: its number twice; 0 is none
  rename.add(7);
  rename.add(0);
  auto lookup = table->enter({4});
  EXPECT_TRUE(table->holds(4));
  EXPECT_TRUE(table->holds(7));
  EXPECT_FALSE(table->holds(0));
  rename.release();
  EXPECT_TRUE(table->holds(4)) << "the lookup in the folder is not answered yet";
  EXPECT_FALSE(table->holds(7));
  rename.release();  // a second release gives nothing back twice
  EXPECT_TRUE(table->holds(4));
  {
    // The hold moves with the request from the loop thread to a worker.
    InFlight::Ticket moved = std::move(lookup);
    lookup.release();
    EXPECT_TRUE(table->holds(4)) << "the moved-from ticket holds nothing";
  }
  EXPECT_FALSE(table->holds(4)) << "the moved ticket released its hold when it went";
  auto a = table->enter({5});
  auto b = table->enter({6});
  a = std::move(b);
  EXPECT_FALSE(table->holds(5)) << "a ticket assigned over gives its own hold back";
  EXPECT_TRUE(table->holds(6));
}

// The kill -9 hang: a notice blocked on a lock that only our own answer
// frees. The notifier holds such notices back, sends the rest, and sends
// them once the request is answered, each once however often it was posted.
TEST(Notifier, HoldsBackANoticeUntilTheRequestHoldingItsLockIsAnswered) {
  auto sent = std::make_shared<Sent>();
  auto table = std::make_shared<InFlight>();
  auto rename = table->enter({4});
  Notifier notifier(std::make_unique<FakeKernel>(sent), table);
  notifier.post({{2, 4}, {{4, "f"}, {1, "d"}}});
  auto calls = [&] {
    std::lock_guard lock(sent->mutex);
    return sent->calls;
  };
  ASSERT_TRUE(korvel_test::eventually([&] { return calls().size() >= 2; }));
  std::this_thread::sleep_for(Notifier::recheck * 10);
  EXPECT_EQ(calls(), (std::vector<std::string>{"inode 2", "entry 1/d"}));
  notifier.post({{4}, {{4, "f"}, {4, "g"}}});
  std::this_thread::sleep_for(Notifier::recheck * 10);
  EXPECT_EQ(calls().size(), 2u) << "folder 4 still has a request in flight";
  rename.release();
  notifier.settle();
  EXPECT_EQ(calls(), (std::vector<std::string>{"inode 2", "entry 1/d", "inode 4", "entry 4/f", "entry 4/g"}));
}

TEST(Notifier, StopEndsItWhileNoticesAreHeldBack) {
  auto sent = std::make_shared<Sent>();
  auto table = std::make_shared<InFlight>();
  auto request = table->enter({4});
  Notifier notifier(std::make_unique<FakeKernel>(sent), table);
  notifier.post({{4}, {{4, "f"}}});
  std::this_thread::sleep_for(Notifier::recheck * 10);
  korvel_test::Watchdog watchdog(std::chrono::seconds(30), "the notifier did not stop");
  notifier.stop();
  notifier.settle();  // returns at once after a stop
  request.release();
  std::lock_guard lock(sent->mutex);
  EXPECT_TRUE(sent->calls.empty()) << "held back notices are dropped by the stop";
}

TEST(WorkPool, StopRunsWhatWasPostedAndRefusesMore) {
  WorkPool pool(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.post([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    }));
  }
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("boom"); }));
  pool.stop();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(pool.busy(), 0u);
  bool ran = false;
  EXPECT_FALSE(pool.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// While jobs come in quick succession, a thread that has just run one
// watches the queue instead of sleeping, and a job posted then is left to
// it. A second job posted before the watcher got going must still wake a
// sleeping thread: here the first job waits for the second, so leaving both
// to the watcher would hang it.
TEST(WorkPool, AJobPostedWhileTheWatcherIsBusyGetsAThreadOfItsOwn) {
  WorkPool pool(2);
  // The fault shows only when the second job comes before the watcher has
  // taken the first, a narrow window: many short rounds.
  int caught = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Two jobs back to back start a streak; a thread watches after them.
    bool watched = false;
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !watched && std::chrono::steady_clock::now() < give_up;) {
      ASSERT_TRUE(pool.post([] {}));
      ASSERT_TRUE(pool.post([] {}));
      for (int i = 0; i < 100000 && !watched; ++i) watched = pool.watching() > 0;
    }
    if (!watched) continue;  // too slow a machine to see the watch
    ++caught;
    std::promise<void> second_ran;
    auto second = second_ran.get_future().share();
    std::promise<bool> first_saw;
    auto first = first_saw.get_future();
    ASSERT_TRUE(pool.post([&, second] {
      first_saw.set_value(second.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    }));
    ASSERT_TRUE(pool.post([&] { second_ran.set_value(); }));
    ASSERT_TRUE(first.get()) << "the second job waited for the first";
  }
  pool.stop();
  RecordProperty("rounds_with_a_watcher", caught);
}

// One step of a file's life as the kernel's pages of it see it.
struct Step {
  enum Op { Open, Read, Release, Forget } op;
  std::optional<CopyId> file = std::nullopt;  // the copy an open is over, the file a read is served from
  bool keeps = false;                         // an open's answer
};

TEST(Contents, AnOpenKeepsThePagesOnlyWhileEveryPageCameFromTheCopyItOpens) {
  const CopyId a{1, 10, 5, 100, 200};
  CopyId a_written = a;
  a_written.ctime_ns += 1;
  const CopyId b{1, 11, 5, 100, 200};  // another file of the same size and times
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the first open knows nothing of the pages", {{Step::Open, a, false}}},
      {"an unchanged copy keeps them", {{Step::Open, a}, {Step::Read, a}, {Step::Release}, {Step::Open, a, true}}},
      {"so does an open beside an open one", {{Step::Open, a}, {Step::Open, a, true}, {Step::Open, a, true}}},
      {"a copy written since drops them",
       {{Step::Open, a}, {Step::Release}, {Step::Open, a_written, false}, {Step::Release}, {Step::Open, a_written, true}}},
      {"a copy replaced since drops them",
       {{Step::Open, a}, {Step::Release}, {Step::Open, b, false}, {Step::Release}, {Step::Open, b, true}}},
      {"a copy with no identity never keeps them",
       {{Step::Open, std::nullopt}, {Step::Release}, {Step::Open, std::nullopt, false}, {Step::Open, a, false}}},
      {"a read from another file leaves the pages unknown",
       {{Step::Open, a}, {Step::Read, b}, {Step::Release}, {Step::Open, a, false}, {Step::Release},
        {Step::Open, a, true}}},
      {"so does a read from no file (a preview)",
       {{Step::Open, a}, {Step::Read, std::nullopt}, {Step::Release}, {Step::Open, a, false}}},
      {"so does a read of the copy after it was written",
       {{Step::Open, a}, {Step::Read, a_written}, {Step::Release}, {Step::Open, a, false}}},
      // A handle opened over the old copy may still be served from it
      // after the next open dropped the pages.
      {"pages dropped while another handle stays open are not trusted",
       {{Step::Open, a}, {Step::Open, b, false}, {Step::Release}, {Step::Release}, {Step::Open, b, false},
        {Step::Release}, {Step::Open, b, true}}},
      {"an open whose copy is unknown spoils the next ones too",
       {{Step::Open, a}, {Step::Open, std::nullopt, false}, {Step::Release}, {Step::Release}, {Step::Open, a, false}}},
      {"the kernel's forgetting starts afresh",
       {{Step::Open, a}, {Step::Release}, {Step::Forget}, {Step::Open, a, false}}},
      {"a forget while a handle is open is no forgetting",
       {{Step::Open, a}, {Step::Forget}, {Step::Open, a, true}}},
      {"a release without an open is nothing",
       {{Step::Release}, {Step::Open, a}, {Step::Release}, {Step::Release}, {Step::Open, a, true}}},
  };
  for (const auto& c : cases) {
    Contents contents;
    // Another inode's life goes beside, and must not touch this one's.
    contents.open(2, b);
    contents.read(2, a);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.op) {
        case Step::Open:
          EXPECT_EQ(contents.open(1, step.file), step.keeps) << c.what << ", step " << i;
          break;
        case Step::Read:
          contents.read(1, step.file);
          break;
        case Step::Release:
          contents.release(1);
          break;
        case Step::Forget:
          contents.forget(1);
          break;
      }
    }
  }
}

// A landing crossing the kernel's question for the size makes the kernel
// drop the answer and end a read at the size it held: the kernel hears of a
// landing only when it may hold something of another file.
TEST(Landings, TheKernelHearsOfALandingOnlyWhenItMayHoldAnotherFile) {
  const FileSpot part{1, 10}, other{1, 11};
  struct Op {
    enum Kind { Opening, Told, Abandoned, Read, Landed, Forget } kind;
    std::optional<FileSpot> file = std::nullopt;
    std::uint64_t size = 0;
    bool answer = false;  // a landing's notice; an abandoned open's notice
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
  };
  const std::vector<Case> cases = {
      {"nothing known of the inode", {{Op::Landed, part, 5, true}}},
      {"the open's own download lands after it told the kernel",
       {{Op::Opening}, {Op::Told, part, 5}, {Op::Read, part}, {Op::Landed, part, 5, false}}},
      {"the open's fetch lands before it tells the kernel",
       {{Op::Opening}, {Op::Landed, other, 7, false}, {Op::Told, other, 7}, {Op::Read, other}}},
      {"a read served from another file since",
       {{Op::Opening}, {Op::Told, part, 5}, {Op::Read, other}, {Op::Landed, part, 5, true}}},
      {"a read from no file since", {{Op::Opening}, {Op::Told, part, 5}, {Op::Read}, {Op::Landed, part, 5, true}}},
      {"another file lands", {{Op::Opening}, {Op::Told, part, 5}, {Op::Landed, other, 5, true}}},
      {"a version of another size lands", {{Op::Opening}, {Op::Told, part, 5}, {Op::Landed, part, 9, true}}},
      {"the file the kernel was told of is unknown", {{Op::Opening}, {Op::Told}, {Op::Landed, part, 0, true}}},
      {"a second landing is another file",
       {{Op::Opening}, {Op::Told, part, 5}, {Op::Landed, part, 5, false}, {Op::Landed, other, 5, true}}},
      {"an open that ends untold after a landing owes the kernel its notice",
       {{Op::Opening}, {Op::Landed, part, 5, false}, {Op::Abandoned, std::nullopt, 0, true},
        {Op::Landed, other, 5, true}}},
      {"an open that ends untold with no landing owes nothing", {{Op::Opening}, {Op::Abandoned, std::nullopt, 0, false}}},
      {"an open beside one that ends untold still tells the kernel",
       {{Op::Opening}, {Op::Opening}, {Op::Landed, part, 5, false}, {Op::Abandoned, std::nullopt, 0, false},
        {Op::Told, part, 5}, {Op::Landed, part, 5, false}}},
      {"the kernel's forgetting starts afresh",
       {{Op::Opening}, {Op::Told, part, 5}, {Op::Forget}, {Op::Landed, part, 5, true}}},
  };
  for (const auto& c : cases) {
    Landings landings;
    // Another inode's opens go beside, and must not touch this one's.
    landings.opening(2);
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const Op& op = c.ops[i];
      switch (op.kind) {
        case Op::Opening:
          landings.opening(1);
          break;
        case Op::Told:
          landings.told(1, op.file, op.size);
          break;
        case Op::Abandoned:
          EXPECT_EQ(landings.abandoned(1), op.answer) << c.what << ", step " << i;
          break;
        case Op::Read:
          landings.read(1, op.file);
          break;
        case Op::Landed:
          EXPECT_EQ(landings.landed(1, *op.file, op.size), op.answer) << c.what << ", step " << i;
          break;
        case Op::Forget:
          landings.forget(1);
          break;
      }
    }
  }
}

TEST(Contents, TheKernelLettingGoLeavesNothingBehind) {
  Contents contents;
  const CopyId a{1, 10, 5, 100, 200};
  for (std::uint64_t ino = 1; ino <= 100; ++ino) contents.open(ino, a);
  for (std::uint64_t ino = 1; ino <= 100; ++ino) {
    contents.release(ino);
    contents.forget(ino);
  }
  EXPECT_EQ(contents.size(), 0u);
}

TEST(Contents, ACopyHasAnIdentityOnceItsLastChangeHasSettled) {
  struct ::stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_dev = 3;
  st.st_ino = 7;
  st.st_size = 42;
  st.st_mtim = {1000, 5};
  st.st_ctim = {2000, 500'000'000};
  const auto id = identity(st);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (CopyId{3, 7, 42, 1000'000'000'005, 2000'500'000'000}));

  struct Case {
    ::timespec ctime;
    ::timespec now;
    bool settled;
  };
  // Stamps to the nanosecond, stepping by clock ticks.
  const ::timespec fine{2000, 500'000'000};
  // Stamps from a file system that may keep whole seconds only.
  const ::timespec whole{2000, 0};
  for (const auto& c : std::vector<Case>{{fine, fine, false},  // the same tick
                                         {fine, {2000, 549'999'999}, false},
                                         {fine, {2000, 550'000'000}, true},
                                         {fine, {5000, 0}, true},
                                         {fine, {1990, 0}, false},  // the clock went back
                                         {whole, {2000, 900'000'000}, false},
                                         {whole, {2001, 999'999'999}, false},
                                         {whole, {2002, 0}, true},
                                         {whole, {1999, 0}, false}}) {
    st.st_ctim = c.ctime;
    EXPECT_EQ(settled_identity(st, c.now).has_value(), c.settled)
        << c.ctime.tv_sec << "." << c.ctime.tv_nsec << " at " << c.now.tv_sec << "." << c.now.tv_nsec;
  }
  struct ::stat dir = st;
  dir.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(identity(dir));
  EXPECT_FALSE(settled_identity(dir, {5000, 0}));
  EXPECT_FALSE(identity(-1));
  EXPECT_FALSE(settled_identity(std::filesystem::path("/nonexistent/korvel/copy")));
}

}  // namespace
