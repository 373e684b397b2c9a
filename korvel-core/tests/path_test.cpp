/*
 * Checks RelPath, the normalised relative path. Construction and join drop empty, "." and ".."
 * components and any component holding a NUL. The tests cover parent and name lookup, descendant
 * and within tests, rebasing under a folder's rename, the leading-slash remote forms, byte-wise
 * ordering and formatting.
 */
#include "korvel_core/path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using korvel_core::path::RelPath;

TEST(RelPath, Normalises) {
  struct Case {
    const char* in;
    const char* out;
  };
  // ".." is dropped rather than resolved, so "a/../b" becomes "a/b" and "../x" becomes "x". "...",
  // backslashes and spaces are ordinary name bytes.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"//", ""},
      {".", ""},
      {"..", ""},
      {"/a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "a/b"},
      {"../x", "x"},
      {"a/.../b", "a/.../b"},
      {"a\\b/ c", "a\\b/ c"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelPath(c.in).str(), c.out) << "input: " << c.in;
}

TEST(RelPath, DropsComponentsHoldingNul) {
  using namespace std::string_literals;
  // Only the component holding the NUL is lost: "a/b\0c/d" keeps "a" and "d".
  EXPECT_EQ(RelPath("a/b\0c/d"s).str(), "a/d");
  EXPECT_EQ(RelPath("\0"s).str(), "");
  EXPECT_EQ(RelPath("a").join("x\0y"s), RelPath("a"));
  // join normalises its argument the same way, dropping "x\0y" but keeping "z".
  EXPECT_EQ(RelPath("a").join("x\0y/z"s), RelPath("a/z"));
}

TEST(RelPath, JoinParentName) {
  EXPECT_EQ(RelPath().join("x").str(), "x");
  EXPECT_EQ(RelPath("a").join("b/c").str(), "a/b/c");
  // Joining ".." never climbs above the path it is joined to.
  EXPECT_EQ(RelPath("a").join("..").str(), "a");
  EXPECT_EQ(RelPath("a").join(".").str(), "a");
  // A single component's parent is the root, and the root is its own parent.
  EXPECT_EQ(RelPath("a").parent_or_root(), RelPath());
  EXPECT_EQ(RelPath("a/b/c").parent_or_root().str(), "a/b");
  EXPECT_EQ(RelPath().parent_or_root(), RelPath());
  EXPECT_EQ(RelPath("a/b/c").name(), "c");
  EXPECT_EQ(RelPath("a").name(), "a");
  EXPECT_EQ(RelPath().name(), "");
}

TEST(RelPath, Descendants) {
  EXPECT_TRUE(RelPath("a/b").is_descendant_of(RelPath("a")));
  EXPECT_TRUE(RelPath("a/b/c").is_descendant_of(RelPath("a")));
  EXPECT_FALSE(RelPath("ab").is_descendant_of(RelPath("a")));
  EXPECT_FALSE(RelPath("a").is_descendant_of(RelPath("a")));
  // Descent is strict, and nothing counts as a descendant of the root, not even "a".
  EXPECT_FALSE(RelPath("a").is_descendant_of(RelPath()));
  EXPECT_FALSE(RelPath().is_descendant_of(RelPath()));
}

// A folder's rename carries the folder itself and what lies beneath it,
// never a sibling whose name only begins the same.
TEST(RelPath, WithinAndRebasedByAFoldersRename) {
  const RelPath from("a/b"), to("c");
  // Unlike is_descendant_of, is_within includes the folder itself.
  EXPECT_TRUE(RelPath("a/b").is_within(from));
  EXPECT_TRUE(RelPath("a/b/x/y").is_within(from));
  EXPECT_FALSE(RelPath("a/bc").is_within(from));
  EXPECT_FALSE(RelPath("a").is_within(from));
  EXPECT_EQ(RelPath("a/b").rebased(from, to), to);
  EXPECT_EQ(RelPath("a/b/x/y").rebased(from, to), RelPath("c/x/y"));
  EXPECT_EQ(RelPath("a/b/x").rebased(from, RelPath("d/e/f")), RelPath("d/e/f/x"));
}

TEST(RelPath, RemoteForms) {
  EXPECT_EQ(RelPath().as_file(), "/");
  EXPECT_EQ(RelPath().as_dir(), "/");
  EXPECT_EQ(RelPath("a/b").as_file(), "/a/b");
  EXPECT_EQ(RelPath("a/b").as_dir(), "/a/b/");
}

TEST(RelPath, OrdersByteWise) {
  // Space is byte 0x20, '-' 0x2d, '/' 0x2f and '0' 0x30. Because of that, "a b" and "a-x" sort
  // before "a/b", and "a0" sorts after every "a/..." path.
  std::vector<RelPath> v{RelPath("a0"), RelPath("a/b"), RelPath("a"),  RelPath("a b"),
                         RelPath("ab"), RelPath("a-x"), RelPath("a/c")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> got;
  for (auto& p : v) got.push_back(p.str());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a b", "a-x", "a/b", "a/c", "a0", "ab"}));
  // Bytes compare unsigned: a multi-byte UTF-8 name sorts after every ASCII one.
  EXPECT_LT(RelPath("z"), RelPath("\xc3\xa9"));
  EXPECT_LT(RelPath("a/z"), RelPath("a/\xc3\xa9"));
  // Every descendant of a lies in [a/, a0): the ledger's subtree queries rely on it.
  for (auto& p : v)
    if (p.is_descendant_of(RelPath("a"))) {
      EXPECT_GE(p.str(), "a/");
      EXPECT_LT(p.str(), "a0");
    }
}

TEST(RelPath, DisplayIgnoresWidth) {
  // The width in the format spec is ignored, and the root prints as nothing.
  EXPECT_EQ(fmt::format("[{:>10}]", RelPath("a/b")), "[a/b]");
  EXPECT_EQ(fmt::format("[{}]", RelPath()), "[]");
}
