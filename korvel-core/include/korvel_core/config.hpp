#pragma once
// "korvel.toml" in the data directory: the saved sign-in, which the program
// rewrites, and the sync settings a user edits by hand, which every rewrite
// keeps. Each call reads the file again; reads never fail, they fall back to
// defaults.

#include <toml++/toml.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "korvel_core/path.hpp"

namespace korvel_core::config {

// The saved sign-in.
struct Session {
  std::string url;
  std::string token;      // empty: signed out
  bool insecure = false;  // accept unverified certificates and host keys

  friend bool operator==(const Session&, const Session&) = default;
};

// The file as the session code sees it: the `session` table typed, every
// other top-level entry kept as generic TOML so a rewrite carries it over.
struct ConfigFile {
  std::optional<Session> session;
  toml::table rest;

  // None when `session` is not a table or one of its keys has the wrong type.
  static std::optional<ConfigFile> from_toml(const toml::table& doc);
};

// Names of files and folders whose local changes are never uploaded.
struct Ignore {
  std::set<std::string, std::less<>> names;

  // "node_modules", ".DS_Store", "Thumbs.db", "desktop.ini".
  static Ignore defaults();
  // True when some component of the path equals one of the names exactly.
  bool matches(const path::RelPath& path) const;
};

namespace detail {
// The whole file parsed; none on any failure (missing, I/O, UTF-8, syntax).
std::optional<toml::table> parse_file(const std::filesystem::path& file);
}  // namespace detail

// Reads the file at `file` and maps it onto `Doc` (a type with
// `static std::optional<Doc> from_toml(const toml::table&)`); none on any
// failure, with no detail.
template <typename Doc>
std::optional<Doc> read(const std::filesystem::path& file) {
  auto doc = detail::parse_file(file);
  if (!doc) return std::nullopt;
  return Doc::from_toml(*doc);
}

// The saved session; the empty session when there is none or the file is
// unusable.
Session load(const std::filesystem::path& dir);
// Replaces (or, given none, removes) the `session` table and rewrites the
// file, keeping everything else. Reports nothing; a file that exists but
// cannot be read or parsed is left as it is.
void update(const std::filesystem::path& dir, const std::optional<Session>& session);
// Saves a sign-in, keeping the stored `insecure` flag; nothing when either
// text is empty.
void remember(const std::filesystem::path& dir, std::string_view url, std::string_view token);
// Empties the saved token, keeping the server address and the flag.
void forget(const std::filesystem::path& dir);
// `sync.ledger_wal`, true unless the file sets it to false.
bool ledger_wal(const std::filesystem::path& dir);
// `sync.ignore`, or the default names unless the file holds an array of strings.
Ignore ignore(const std::filesystem::path& dir);

}  // namespace korvel_core::config
