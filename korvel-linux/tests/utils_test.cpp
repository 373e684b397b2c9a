// Removing cache copies whatever they are, without following links out of
// the cache folder.

#include "korvel_linux/adapter/utils.hpp"

#include <gtest/gtest.h>
#include <filesystem>

#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_linux::adapter::utils::read_whole;
using korvel_linux::adapter::utils::remove_path;
using korvel_test::TempDir;
using korvel_test::write_file;

// Each test gets a fresh temporary folder holding an empty cache folder and, beside it, an outside
// folder with a file that must still read "keep" after every removal.
class RemovePathTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are built in declaration order, so tmp must stay above cache and outside, which are
  // built from it.
  fs::path cache = tmp / "cache";
  fs::path outside = tmp / "outside";

  void SetUp() override {
    fs::create_directories(cache);
    fs::create_directories(outside / "inner");
    write_file(outside / "inner/keep.txt", "keep");
  }
};

TEST_F(RemovePathTest, RemovesFilesAndWholeFolders) {
  write_file(cache / "f", "x");
  fs::create_directories(cache / "d/e");
  write_file(cache / "d/e/g", "y");
  ASSERT_TRUE(remove_path(cache / "f"));
  // Removing "d" must take out the nested folder and its file as well; ASSERT stops the test if
  // either removal fails, because the emptiness check below would then tell nothing.
  ASSERT_TRUE(remove_path(cache / "d"));
  EXPECT_TRUE(fs::is_empty(cache));
}

TEST_F(RemovePathTest, MissingPathCountsAsRemoved) {
  EXPECT_TRUE(remove_path(cache / "never"));
  // A path below a missing folder is missing as well, so it also counts as removed rather than as
  // an error.
  EXPECT_TRUE(remove_path(cache / "never/deeper"));
}

TEST_F(RemovePathTest, LinksAreRemovedNotFollowed) {
  fs::create_directory_symlink(outside, cache / "link-to-folder");
  fs::create_directories(cache / "d");
  fs::create_directory_symlink(outside / "inner", cache / "d/link-inside");
  fs::create_symlink(outside / "inner/keep.txt", cache / "link-to-file");
  fs::create_symlink(tmp / "dangling", cache / "dangling");
  for (const char* name : {"link-to-folder", "d", "link-to-file", "dangling"}) {
    EXPECT_TRUE(remove_path(cache / name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(cache));
  // The symlinked folder, a link inside the real folder "d", a file link and a dangling link all
  // go, yet the file they point at survives, so no removal went through a link.
  EXPECT_EQ(korvel_test::read_file(outside / "inner/keep.txt"), "keep");
}

TEST_F(RemovePathTest, OtherErrorsAreReturned) {
  write_file(cache / "f", "x");
  // A path through a regular file fails with ENOTDIR, which, unlike a missing path, is passed
  // back, and the file stays.
  auto removed = remove_path(cache / "f/below-a-file");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), ENOTDIR);
  EXPECT_TRUE(fs::exists(cache / "f"));
}

TEST(ReadWhole, GivesTheBytesOrTheSystemsError) {
  TempDir tmp;
  // The embedded NUL and the long tail check that the whole content comes back, not a prefix cut
  // at the NUL.
  const std::string bytes = std::string("a\0b", 3) + std::string(200000, 'z');
  write_file(tmp / "f", bytes);
  EXPECT_EQ(read_whole(tmp / "f").value(), bytes);
  EXPECT_EQ(read_whole(tmp / "missing").error().code(), ENOENT);
  EXPECT_EQ(read_whole(tmp.path()).error().code(), EISDIR);
}

}  // namespace
