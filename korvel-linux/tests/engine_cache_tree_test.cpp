// The sync engine over the real cache tree of an adapter, against the test
// server: downloads land in the cache folder, a conflicting upload's copy is
// moved aside there, an accepted upload expires its folder's listing, and no
// server name reaches outside the cache folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "engine/state/state.hpp"
#include "engine/upload/upload.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/port.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "support/adapter_fixture.hpp"
#include "support/eventually.hpp"

namespace korvel_test {
namespace {

namespace async = korvel_core::async;
namespace engine = korvel_core::engine;
namespace model = korvel_core::model;
using korvel_core::path::RelPath;
namespace stdfs = std::filesystem;

std::set<std::string> entries_of(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void set_mtime(const stdfs::path& p, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class EngineCacheTreeTest : public AdapterFixture {
 protected:
  korvel_core::Expected<void, korvel_core::IoError> hydrate(const std::string& rel) {
    return async::runtime::block_on(rt.handle(), engine::cache::Cache(adapter->engine()).hydrate(RelPath(rel)));
  }
  // A file written through the mount: its cache copy and the journal's record.
  void write_locally(const std::string& rel, const std::string& content, bool created) {
    stdfs::create_directories(cache_path(rel).parent_path());
    write_file(cache_path(rel), content);
    if (created) {
      adapter->engine()->record(model::op::Create{RelPath(rel)});
    } else {
      adapter->engine()->record(model::op::Write{RelPath(rel)});
    }
  }
};

TEST_F(EngineCacheTreeTest, DownloadLandsInTheCacheFolder) {
  put("docs/report.txt", "hello from the server");
  start();
  auto got = hydrate("docs/report.txt");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(read_file(cache_path("docs/report.txt")), "hello from the server");
  // No part file is left beside the copy.
  EXPECT_EQ(entries_of(cache_path("docs")), (std::set<std::string>{"report.txt"}));
}

TEST_F(EngineCacheTreeTest, ConflictingUploadMovesTheLocalCopyAsideInTheCacheFolder) {
  put("a.txt", "v1");
  set_mtime(server_path("a.txt"), 1'600'000'000);
  start();
  ASSERT_TRUE(fs().ls(RelPath()));  // the engine learns the server's version

  // Another client saves first; the local edit then conflicts.
  write_file(server_path("a.txt"), "theirs, newer");
  set_mtime(server_path("a.txt"), 1'700'000'000);
  write_locally("a.txt", "mine", false);

  const std::string copy = engine::upload::conflict_name(
      "a.txt", engine::upload::device_for_names(adapter->engine()->local().device()), 0);
  ASSERT_TRUE(eventually([&] { return stdfs::exists(server_path(copy)); })) << copy;
  // The copy is in the cache before it goes up; the local copy is moved
  // aside once it is on the server, when the save is settled.
  EXPECT_TRUE(eventually([&] { return adapter->engine()->state()->journal.plans.empty(); }));
  EXPECT_TRUE(stdfs::exists(cache_path(copy)));
  EXPECT_EQ(read_file(cache_path(copy)), "mine");
  EXPECT_EQ(read_file(server_path(copy)), "mine");
  EXPECT_FALSE(stdfs::exists(cache_path("a.txt")));
  EXPECT_EQ(read_file(server_path("a.txt")), "theirs, newer");
}

TEST_F(EngineCacheTreeTest, AcceptedUploadExpiresItsFoldersListing) {
  manual = std::make_shared<async::clock::ManualClock>();
  put("docs/old.txt", "old");
  start();
  ASSERT_TRUE(fs().ls(RelPath("docs")));
  auto& listings = adapter->tree().listings();
  const auto before = *listings.entry(RelPath("docs"));
  ASSERT_TRUE(before.fresh(manual->now()));

  write_locally("docs/new.txt", "hello", true);
  // Time passes for the engine's debounce, not for the listing's freshness.
  ASSERT_TRUE(eventually([&] {
    advance(std::chrono::milliseconds(200));
    return stdfs::exists(server_path("docs/new.txt")) &&
           listings.entry(RelPath("docs"))->generation != before.generation;
  }));
  EXPECT_EQ(read_file(server_path("docs/new.txt")), "hello");
  EXPECT_FALSE(listings.entry(RelPath("docs"))->fresh(manual->now()));

  const auto asked = requests("GET", "/api/files/ls");
  auto listed = fs().ls(RelPath("docs"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(requests("GET", "/api/files/ls"), asked + 1);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "new.txt");
  EXPECT_EQ((*listed)[0].size, 5u);
  EXPECT_EQ((*listed)[1].name, "old.txt");
}

TEST_F(EngineCacheTreeTest, UnusualNamesStayInsideTheCacheFolder) {
  const std::vector<std::string> odd = {"line\nbreak", "back\\slash", " lead", "trail ", "...", "-rf",
                                        "\xc3\xbc.txt", "%2F..%2Fx", "*?<>|", "tab\tname"};
  for (const auto& name : odd) put("odd/" + name, "content of " + name);
  start();
  auto listed = fs().ls(RelPath("odd"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->size(), odd.size());
  for (const auto& name : odd) {
    SCOPED_TRACE(name);
    auto got = hydrate("odd/" + name);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(read_file(cache_path("odd/" + name)), "content of " + name);
  }
  EXPECT_EQ(entries_of(cache_path("odd")), std::set<std::string>(odd.begin(), odd.end()));
  EXPECT_EQ(entries_of(cache_path("")), (std::set<std::string>{"odd"}));
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"data", "server"}));
}

TEST_F(EngineCacheTreeTest, NamesThatCouldLeaveTheFolderNeverReachTheCache) {
  start();
  nlohmann::json results = nlohmann::json::array();
  for (const std::string name : {"../evil", "a/b", ".", "..", "", "nul", "fine"}) {
    results.push_back({{"name", name},
                       {"path", "/" + name},
                       {"time", 1'600'000'000'000},
                       {"type", "file"},
                       {"size", 3}});
  }
  results[5]["name"] = std::string("nul\0x", 5);  // a NUL no file name can carry
  Fault forged;
  forged.status = 200;
  forged.body = nlohmann::json{{"status", "ok"}, {"results", results}}.dump();
  forged.headers = {{"Content-Type", "application/json"}};
  server->inject("GET", "/api/files/ls", forged);

  auto listed = fs().ls(RelPath());
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "fine");
  auto stored = adapter->tree().listings().entry(RelPath());
  ASSERT_TRUE(stored && stored->listing);
  EXPECT_EQ(stored->listing->size(), 1u);
}

}  // namespace
}  // namespace korvel_test
