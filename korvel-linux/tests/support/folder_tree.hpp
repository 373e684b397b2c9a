#pragma once
// A folder tree as plain values (each file's bytes and each folder, by
// relative path), read from a real folder or built by a test as its model,
// and the differences between two trees as short lines a failure can print.

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_test {

struct FolderTree {
  std::map<std::string, std::string> files;  // "a/b.txt" -> content
  std::set<std::string> folders;             // "a", "a/c"; never the root
  // What could not be read, by path: "open: No such file or directory".
  std::map<std::string, std::string> errors;
};

// Reads the tree under `root`, leaving out the entries whose name `skip`
// picks (and everything beneath them).
FolderTree scan_tree(const std::filesystem::path& root,
                     const std::function<bool(std::string_view)>& skip = {});

// "1234 B #9f3a2c1b": the size and a short hash of the content.
std::string fingerprint(std::string_view content);

struct Difference {
  std::string path;
  // "a/x: expected 3 B #.., found none", "a/d/: expected a folder, found
  // none", "b/y: expected 3 B #.., found unreadable (open: ...)".
  std::string text;
};

// Each path that differs, in path order; empty when the trees agree.
std::vector<Difference> tree_diff(const FolderTree& expected, const FolderTree& actual);

// The text form a worker process hands its model over in, and back.
std::string encode_tree(const FolderTree& tree);
FolderTree decode_tree(std::string_view text);

}  // namespace korvel_test
