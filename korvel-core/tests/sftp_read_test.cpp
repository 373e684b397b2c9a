// The SFTP backend's reading side against a real sshd: listings (hidden
// names, links, errors), stat, whole downloads and byte ranges, and how
// entries and attribute blocks become FileInfo records.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

#include "korvel_core/remote/sftp.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "korvel_core/remote/sftp/info.hpp"
#include "support/print_error.hpp"
#include "support/random_bytes.hpp"
#include "support/run.hpp"
#include "support/sftp_backend.hpp"
#include "support/streams.hpp"

namespace {

namespace fs = std::filesystem;
namespace err = korvel_core::remote::error;
namespace packets = korvel_core::remote::sftp::packets;
namespace sftp = korvel_core::remote::sftp;
using korvel_core::remote::error::Error;
using korvel_core::remote::file::FileInfo;
using korvel_test::run;
using korvel_test::random_bytes;
using korvel_test::SftpBackend;
using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// Whole seconds since the Unix epoch as a system_clock time point, since the attribute block
// carries mtime as a 32-bit count of seconds.
Time at_second(std::int64_t s) { return Time(std::chrono::seconds(s)); }

// Linear search for the first record with this exact name. It returns nullptr when the name is
// absent, and the pointer is valid only while the vector lives, so callers ASSERT on it before
// dereferencing.
const FileInfo* find(const std::vector<FileInfo>& list, const std::string& name) {
  for (const auto& f : list)
    if (f.name == name) return &f;
  return nullptr;
}

// A root-owned folder the test user cannot enter, holding one file.
void locked_folder(const SftpBackend& b, const std::string& rel) {
  fs::create_directories(b.at(rel));
  korvel_test::write_file(b.at(rel) / "inside.txt", "x");
  // The mode becomes exactly 0700 and is set only after the file is written. The folder still
  // shows in its parent's listing, but the test user can neither list it nor follow a link into
  // it.
  fs::permissions(b.at(rel), fs::perms::owner_all);
}

// Builds an attribute block in which an empty optional stands for a field the server left out. The
// other time field is fixed at 1, and the a.txt case, whose want is at_second(100), shows that
// only the second value becomes FileInfo::mtime.
packets::Attrs attrs(std::optional<std::uint64_t> size, std::optional<std::uint32_t> permissions,
                  std::optional<std::uint32_t> mtime = std::nullopt) {
  packets::Attrs a;
  a.size = size;
  a.permissions = permissions;
  if (mtime) a.times = packets::Attrs::Times{1, *mtime};
  return a;
}

// The expected record: given only a name and a size, it describes a plain file with no time.
// Passing nullopt for the size expects a record with no size at all.
FileInfo entry(std::string name, std::optional<std::uint64_t> size, std::optional<Time> mtime = std::nullopt,
               bool dir = false) {
  FileInfo f;
  f.name = std::move(name);
  f.size = size;
  f.mtime = mtime;
  f.is_dir = dir;
  return f;
}

// A folder is expected with neither size nor time, whatever the attribute block carried.
FileInfo folder_entry(std::string name) { return entry(std::move(name), std::nullopt, std::nullopt, true); }

TEST(Info, NamesTypesSizesAndTimes) {
  // Standard st_mode values: 0100000 is a regular file with no permission bits at all, 0040755 a
  // directory, 0120777 a symbolic link.
  const std::uint32_t file = 0100000, dir = 0040755, link = 0120777;
  struct Case {
    std::string path;
    packets::Attrs attrs;
    FileInfo want;
  };
  // Traced: "/docs/" with size 4096 drops the trailing slash to give the name "docs" and drops the
  // size; "/" gives an empty name; "a//b//" skips the doubled slashes and yields "b"; "" with an
  // empty block is a file of size 0.
  const std::vector<Case> cases = {
      {"/docs/a.txt", attrs(5, file, 100), entry("a.txt", 5, at_second(100))},
      // A folder never has a size, even when the server sends one.
      {"/docs/", attrs(4096, dir), folder_entry("docs")},
      {"/", attrs(std::nullopt, dir), folder_entry("")},
      {"", {}, entry("", 0)},
      // No permissions: a file, whatever else; no size: 0.
      {"plain", attrs(std::nullopt, std::nullopt, 0), entry("plain", 0, at_second(0))},
      // A link's own block is not a folder.
      {"l", attrs(3, link), entry("l", 3)},
      // A socket or device is a file with its size.
      {"sock", attrs(0, 0140755), entry("sock", 0)},
      {"a//b//", attrs(std::nullopt, dir), folder_entry("b")},
  };
  for (const auto& c : cases) {
    const auto got = sftp::info(c.path, c.attrs);
    EXPECT_EQ(got, c.want) << c.path;
    // The flags do not follow the mode: a.txt's mode 0100000 grants nothing, yet its record may
    // still be read, written, renamed, moved and deleted.
    EXPECT_TRUE(got.can_read && got.can_write && got.can_rename && got.can_move && got.can_delete);
  }
}

TEST(Info, HiddenAndUnusableNames) {
  // Hidden: the two dot entries, the exact lower-case upload suffix whether or not anything
  // precedes it, and names no file can have: empty, holding a slash, or holding a NUL (built with
  // an explicit length so the NUL stays in).
  for (const std::string& name : std::vector<std::string>{".", "..", "report.pdf.korvel.tmp", ".korvel.tmp", "",
                                                         "a/b", "/", std::string("a\0b", 3)})
    EXPECT_TRUE(sftp::hidden_name(name)) << name;
  // Visible: the suffix in another case or not at the very end, the suffix without its leading
  // dot, and ordinary dot names such as "..." and ".a".
  for (const std::string name : {"report.pdf.KORVEL.TMP", "report.pdf.korvel.tmp.old", "korvel.tmp", "...", ".a"})
    EXPECT_FALSE(sftp::hidden_name(name)) << name;
  // Upload temporaries are real entries to a removal, "." and ".." are not.
  EXPECT_TRUE(sftp::usable_name("x.korvel.tmp"));
  EXPECT_FALSE(sftp::usable_name(".."));
  EXPECT_FALSE(sftp::usable_name(std::string("\0", 1)));
}

// Each test gets its own SftpBackend, so the server's folder and the cached session start fresh
// every time.
class ReadTest : public ::testing::Test {
 protected:
  SftpBackend b_;
  const sftp::Sftp& sftp() { return b_.sftp(); }
};

TEST_F(ReadTest, ListsAFolderAsTheServerOrdersIt) {
  b_.put("d/a.txt", "hello");
  b_.set_mtime("d/a.txt", 1'600'000'000);
  b_.folder("d/sub");
  b_.put("d/sub/inner", "x");
  // Only the first two names carry the exact lower-case suffix, so only those two must be missing
  // from the listing below.
  for (const auto* name : {"report.pdf.korvel.tmp", ".korvel.tmp", "report.pdf.KORVEL.TMP",
                           "report.pdf.korvel.tmp.old", "korvel.tmp"})
    b_.put(std::string("d/") + name, "t");
  b_.link("d/to_file", "a.txt");
  b_.link("d/to_folder", "sub");
  // Neither this link nor to_locked, whose target sits in the 0700 folder, can be followed. Both
  // are expected to be left out rather than make the listing fail.
  b_.link("d/dangling", "nowhere");
  locked_folder(b_, "d/locked");
  b_.link("d/to_locked", "locked/inside.txt");

  auto listed = run(sftp().ls("/d/"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> names;
  for (const auto& f : *listed) {
    names.push_back(f.name);
    EXPECT_TRUE(f.can_read && f.can_write && f.can_rename && f.can_move && f.can_delete);
  }
  // The server's order, less what is hidden or cannot be followed.
  auto session = run(sftp().session());
  ASSERT_TRUE(session);
  // The raw READDIR answer gives the server's own order, which is not sorted, so the expected
  // sequence is derived from it rather than written out.
  auto raw = run((*session)->read_dir("d"));
  ASSERT_TRUE(raw);
  std::vector<std::string> expected;
  for (const auto& e : *raw)
    if (!sftp::hidden_name(e.name) && e.name != "dangling" && e.name != "to_locked") expected.push_back(e.name);
  EXPECT_EQ(names, expected);
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // "locked" stays: a folder that cannot be entered is still listed, unlike a link that points
  // into it.
  EXPECT_EQ(sorted, (std::vector<std::string>{"a.txt", "korvel.tmp", "locked", "report.pdf.KORVEL.TMP",
                                              "report.pdf.korvel.tmp.old", "sub", "to_file", "to_folder"}));

  const auto* file = find(*listed, "a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->mtime, at_second(1'600'000'000));
  EXPECT_FALSE(file->is_dir);
  // A link is its target under its own name.
  const auto* to_file = find(*listed, "to_file");
  ASSERT_TRUE(to_file);
  // Size 5 and the target's time, with nothing taken from the link itself.
  EXPECT_EQ(*to_file, entry("to_file", 5, at_second(1'600'000'000)));
  const auto* to_folder = find(*listed, "to_folder");
  ASSERT_TRUE(to_folder);
  EXPECT_TRUE(to_folder->is_dir);
  EXPECT_FALSE(to_folder->size);
  // A folder reached directly has no size either, just like the link to it.
  EXPECT_FALSE(find(*listed, "sub")->size);
}

TEST_F(ReadTest, ListingFailuresAreErrorsNeverEmptyLists) {
  b_.folder("empty");
  b_.put("file.txt", "x");
  locked_folder(b_, "locked");
  // An empty folder is a success with no entries, which the failures below must never look like.
  auto empty = run(sftp().ls("/empty/"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A folder path, ending in a slash, that names a file answers NotFound, the same as a missing
  // folder.
  const std::vector<std::pair<std::string, Error>> cases = {
      {"/missing/", err::NotFound{}},
      {"/locked/", err::PermissionDenied{}},
      {"/file.txt/", err::NotFound{}},
  };
  for (const auto& [path, want] : cases) {
    auto got = run(sftp().ls(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), want) << path;
  }
}

TEST_F(ReadTest, ListsTheRootBelowTheBaseFolder) {
  // The second argument names "base/deeper" as the base folder, so the remote root maps to it and
  // outside.txt at the top of the server's folder is out of reach.
  korvel_test::SftpBackend based({}, "base/deeper");
  based.put("base/deeper/in.txt", "x");
  based.put("outside.txt", "x");
  auto listed = run(based.sftp().ls("/"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "in.txt");
}

TEST_F(ReadTest, StatNamesAfterThePathAndFollowsLinks) {
  b_.folder("docs");
  b_.put("docs/a.txt", "12345");
  b_.set_mtime("docs/a.txt", 1'500'000'000);
  b_.link("docs/l", "a.txt");
  b_.set_mtime("docs/l", 1'000);  // the link's own time is not the answer
  auto folder = run(sftp().stat("/docs/"));
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(folder->name, "docs");
  EXPECT_TRUE(folder->is_dir);
  auto root = run(sftp().stat("/"));
  ASSERT_TRUE(root);
  // The root has an empty name, matching info("/", ...).
  EXPECT_EQ(root->name, "");
  auto link = run(sftp().stat("/docs/l"));
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, entry("l", 5, at_second(1'500'000'000)));
  EXPECT_EQ(run(sftp().stat("/docs/none")).error(), Error(err::NotFound{}));
}

TEST_F(ReadTest, DownloadsWholeFilesInSmallChunks) {
  // 3 MiB plus 17 bytes, so the download ends on a partial chunk; 7 seeds the random bytes.
  const auto big = random_bytes((3u << 20) + 17, 7);
  b_.put("big.bin", big);
  b_.set_mtime("big.bin", 1'700'000'000);
  b_.put("empty", "");
  b_.put("tiny", "abc");
  b_.link("to_big", "big.bin");

  auto whole = run(sftp().cat("/big.bin"));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->info, entry("big.bin", big.size(), at_second(1'700'000'000)));
  auto got = run(korvel_test::drain(*whole->body));
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.bytes == big);
  // No chunk handed out exceeds 4096 bytes, however large the file.
  EXPECT_LE(got.largest, 4096u);
  // A finished stream stays finished.
  EXPECT_FALSE(run(whole->body->next()));

  auto empty = run(sftp().cat("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->info.size, 0u);
  // An empty file yields no chunk at all, not an empty one.
  EXPECT_FALSE(run(empty->body->next()));

  auto tiny = run(sftp().cat("/tiny"));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(run(korvel_test::drain(*tiny->body)).bytes, "abc");

  // Through a link: the target's record under the link's name.
  auto linked = run(sftp().cat("/to_big"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->info.name, "to_big");
  EXPECT_EQ(linked->info.size, big.size());
  EXPECT_TRUE(run(korvel_test::drain(*linked->body)).bytes == big);
}

TEST_F(ReadTest, DownloadFailures) {
  b_.put("secret", "s");
  ::chown(b_.at("secret").c_str(), 0, 0);
  ::chmod(b_.at("secret").c_str(), 0600);
  // A missing file fails at the STAT: no OPEN is sent.
  EXPECT_EQ(run(sftp().cat("/missing")).error(), Error(err::NotFound{}));
  // requests filters the server's log by request kind. An empty result shows that the failed STAT
  // stopped the download before any OPEN.
  EXPECT_TRUE(b_.requests({"open"}).empty()) << b_.server().sftp_log();
  // Readable attributes, unreadable content.
  EXPECT_EQ(run(sftp().cat("/secret")).error(), Error(err::PermissionDenied{}));
  // A byte range on a missing file fails the same way as a whole download.
  EXPECT_EQ(run(sftp().cat_range("/missing", 0, 9)).error(), Error(err::NotFound{}));
}

TEST_F(ReadTest, RangesStopAtTheEndOfTheFile) {
  b_.put("ten", "0123456789");
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t first, last;
    std::string want;
  };
  // first and last are inclusive, so {0, 3} is four bytes. A last past the end stops at byte 9,
  // {5, 2} still yields the first byte alone, and a start at or past the size 10 is empty. With
  // last at the maximum, last + 1 would wrap to 0, yet {0, top} reads the whole file.
  const std::vector<Case> cases = {
      {0, 3, "0123"},       {8, 20, "89"},   {9, 9, "9"},  {10, 12, ""},
      {20, 30, ""},         {5, 2, "5"},     {0, top, "0123456789"},
      {3, top, "3456789"},  {top, top, ""},  {top - 1, top, ""},  {top / 2 + 1, top, ""},
  };
  for (const auto& c : cases) {
    auto got = run(sftp().cat_range("/ten", c.first, c.last));
    ASSERT_TRUE(got) << c.first << "-" << c.last << ": " << got.error().to_string();
    EXPECT_EQ(std::string(got->begin(), got->end()), c.want) << c.first << "-" << c.last;
  }
  const auto big = random_bytes((1u << 20) + 5, 3);
  b_.put("big", big);
  // Inclusive bounds: 600999 - 1000 + 1 = 600000 bytes, compared against the same slice of the
  // source.
  auto middle = run(sftp().cat_range("/big", 1000, 600'999));
  ASSERT_TRUE(middle);
  EXPECT_TRUE(std::string(middle->begin(), middle->end()) == big.substr(1000, 600'000));
}

// Every process serving the connection stops in the middle of a download:
// the stream ends with an error item instead of hanging.
TEST(ReadStopped, AStoppedServerFailsADownloadWithinTheLimits) {
  sftp::Clocks clocks;
  clocks.keepalive_interval = 300ms;
  clocks.keepalive_count_max = 2;
  // Keepalives every 300 ms with at most 2 unanswered, and 2 s allowed for an answer, bound how
  // long the stopped server can stall the stream.
  clocks.answer = 2s;
  SftpBackend b({}, "", clocks);
  const auto big = random_bytes(16u << 20, 5);
  b.put("big.bin", big);
  auto download = run(b.sftp().cat("/big.bin"));
  ASSERT_TRUE(download) << download.error().to_string();
  // Reading one chunk before the stop puts the download in the middle of the stream.
  auto first = run(download->body->next());
  ASSERT_TRUE(first && *first);
  b.server().stop_connections();
  boost::asio::thread_pool pool(1);
  // Draining on its own thread lets wait_for bound the test at 60 s instead of blocking forever.
  auto drained = boost::asio::co_spawn(pool, korvel_test::drain(*download->body), boost::asio::use_future);
  ASSERT_EQ(drained.wait_for(60s), std::future_status::ready) << "a download hangs on a stopped server";
  const auto got = drained.get();
  ASSERT_TRUE(got.error);
  // The error came before the whole file: the bytes delivered, first chunk included, fall short of
  // its size.
  EXPECT_LT(got.bytes.size() + (*first)->size(), big.size());
  pool.join();
}

}  // namespace
