/*
 * Walks a real folder depth-first into a FolderTree. Each regular file's bytes, each folder, and
 * anything unreadable or of another type go in as an error under its relative path, and the walk
 * does not stop at a failure. tree_diff compares two trees over the union of their paths.
 * encode_tree and decode_tree carry files and folders, but not errors, through a length-prefixed
 * text form.
 */
#include "support/folder_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "korvel_core/fd.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The whole file, or the failing call and its error.
bool read_whole(const fs::path& p, std::string& out, std::string& error) {
  const korvel_core::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = errno_text("open", errno);
    return false;
  }
  auto read = korvel_core::read_all(fd.get());
  if (!read) {
    error = errno_text("read", read.error().code());
    return false;
  }
  out = std::move(*read);
  return true;
}

void scan_into(const fs::path& root, const std::string& rel,
               const std::function<bool(std::string_view)>& skip, FolderTree& tree) {
  std::error_code ec;
  fs::directory_iterator it(rel.empty() ? root : root / rel, ec);
  if (ec) {
    tree.errors[rel.empty() ? "." : rel] = "list: " + ec.message();
    return;
  }
  // An error from increment stays in ec and is recorded after the loop; a successful increment
  // clears ec, so a stat failure handled below does not carry over.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A skipped name drops its whole subtree, since a skipped folder is never entered.
    if (skip && skip(name)) continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    // symlink_status does not follow links, so a symbolic link falls into the "neither file nor
    // folder" case.
    auto type = it->symlink_status(ec).type();
    if (ec) {
      tree.errors[child] = "stat: " + ec.message();
      continue;
    }
    if (type == fs::file_type::directory) {
      tree.folders.insert(child);
      scan_into(root, child, skip, tree);
    } else if (type == fs::file_type::regular) {
      std::string content, error;
      if (read_whole(root / child, content, error)) {
        tree.files[child] = std::move(content);
      } else {
        tree.errors[child] = error;
      }
    } else {
      tree.errors[child] = "neither file nor folder";
    }
  }
  if (ec) tree.errors[rel.empty() ? "." : rel] = "list: " + ec.message();
}

}  // namespace

FolderTree scan_tree(const fs::path& root, const std::function<bool(std::string_view)>& skip) {
  FolderTree tree;
  scan_into(root, "", skip, tree);
  return tree;
}

std::string fingerprint(std::string_view content) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : content) h = (h ^ c) * 1099511628211ull;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%zu B #%08" PRIx32, content.size(),
                static_cast<std::uint32_t>(h ^ (h >> 32)));
  return buf;
}

std::vector<Difference> tree_diff(const FolderTree& expected, const FolderTree& actual) {
  auto describe = [](const FolderTree& t, const std::string& p) -> std::string {
    if (auto f = t.files.find(p); f != t.files.end()) return fingerprint(f->second);
    if (t.folders.contains(p)) return "a folder";
    if (auto e = t.errors.find(p); e != t.errors.end()) return "unreadable (" + e->second + ")";
    return "none";
  };
  std::set<std::string> paths;
  for (const auto* t : {&expected, &actual}) {
    for (const auto& [p, content] : t->files) paths.insert(p);
    paths.insert(t->folders.begin(), t->folders.end());
    for (const auto& [p, error] : t->errors) paths.insert(p);
  }
  std::vector<Difference> lines;
  for (const auto& p : paths) {
    auto a = expected.files.find(p), b = actual.files.find(p);
    const bool same_file = a != expected.files.end() && b != actual.files.end() && a->second == b->second;
    const bool same_folder = expected.folders.contains(p) && actual.folders.contains(p);
    // A path matches only when both sides hold the same content or both hold a folder, with no
    // error on either side; a folder against a file is reported.
    if ((same_file || same_folder) && !expected.errors.contains(p) && !actual.errors.contains(p)) continue;
    // The slash marks folder paths: a folder "a" missing from actual gives "a/: expected a folder,
    // found none".
    lines.push_back({p, p + (expected.folders.contains(p) || actual.folders.contains(p) ? "/" : "") +
                            ": expected " + describe(expected, p) + ", found " + describe(actual, p)});
  }
  return lines;
}

std::string encode_tree(const FolderTree& tree) {
  std::string out;
  // Folders come first as "d path" lines. Each file is an "f path size" header, then its raw bytes
  // and a newline, so content may hold newlines.
  for (const auto& d : tree.folders) out += "d " + d + "\n";
  for (const auto& [p, content] : tree.files) {
    out += "f " + p + " " + std::to_string(content.size()) + "\n";
    out += content;
    out += "\n";
  }
  return out;
}

FolderTree decode_tree(std::string_view text) {
  FolderTree tree;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    // Text without a final newline ends decoding, and lines of any other kind are skipped.
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("d ")) {
      tree.folders.emplace(line.substr(2));
    } else if (line.starts_with("f ")) {
      // The last space splits off the size, so paths may hold spaces: "f a b.txt 3\nabc\n" gives
      // "a b.txt" with content "abc", and at moves past the three bytes and their newline.
      auto space = line.rfind(' ');
      std::string path(line.substr(2, space - 2));
      std::size_t size = std::stoul(std::string(line.substr(space + 1)));
      tree.files[path] = std::string(text.substr(at, size));
      at += size + 1;
    }
  }
  return tree;
}

}  // namespace korvel_test
