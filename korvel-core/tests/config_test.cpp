/*
 * Tests the configuration module. It reads a TOML file named korvel.toml inside a data directory
 * through `load`, `ledger_wal`, `ignore` and `read`, and changes only its session table through
 * `remember`, `forget` and `update`. Each test gets a fresh temporary folder in which the data
 * directory does not exist until something writes it. Rewrites are checked for the rest of the
 * document surviving, an owner-only mode, no leftover `.tmp` file, no rewrite when nothing
 * changes, and writing through a symbolic link. Files that cannot be read cleanly are left
 * untouched, with a warning.
 */
#include "korvel_core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "korvel_core/log.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
namespace config = korvel_core::config;
using config::Session;
using korvel_core::path::RelPath;
using korvel_test::read_file;
using korvel_test::write_file;
using Names = std::set<std::string, std::less<>>;

namespace {

// The names `config::ignore` reports when the file has no usable ignore list: no file, an empty
// file, or an ignore value of the wrong type.
const Names default_names{"node_modules", ".DS_Store", "Thumbs.db", "desktop.ini"};

class Config : public ::testing::Test {
 protected:
  // A data directory that does not exist yet.
  fs::path dir() const { return tmp_ / "data"; }
  fs::path file() const { return dir() / "korvel.toml"; }

  // Creates the data directory first, because `dir()` does not exist at the start of a test. Each
  // call overwrites the same file, so case loops reuse it.
  void write(const std::string& content) {
    fs::create_directories(dir());
    write_file(file(), content);
  }

  // Comparing parsed tables rather than text makes these checks blind to formatting and comments.
  toml::table parsed() const { return toml::parse(read_file(file()), std::string_view("test")); }

  // Everything but the session table.
  toml::table without_session(toml::table t) const {
    // The table is taken by value, so erasing here leaves the caller's copy intact.
    t.erase("session");
    return t;
  }

  // Masking with 07777 keeps only the permission bits, so the result compares directly with 0600.
  // If `stat` fails, the zeroed struct yields 0 and the expectation above reports it.
  mode_t mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Puts the file's modification time far in the past, so a rewrite shows.
  void age() const {
    // A rewrite during the test sets the time back to now, so a time still equal to the aged one
    // proves the file was not written.
    fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  }

  korvel_test::TempDir tmp_;
};

// Without a file, every reader falls back to defaults. Signing out, remembering with an empty
// address or token, and dropping the session are all no-ops that do not even create the folder.
TEST_F(Config, NoFileGivesDefaultsAndForgetCreatesNothing) {
  EXPECT_EQ(config::load(dir()), Session{});
  EXPECT_TRUE(config::ledger_wal(dir()));
  EXPECT_EQ(config::ignore(dir()).names, default_names);

  config::forget(dir());
  config::remember(dir(), "", "token");
  config::remember(dir(), "https://q.example", "");
  config::update(dir(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir()));
}

// The first sign-in writes only a session table, with `insecure` set to false, and leaves no
// temporary file behind.
TEST_F(Config, RememberCreatesFolderAndOwnerOnlyFile) {
  config::remember(dir(), "https://q.example", "tok");

  EXPECT_EQ(config::load(dir()), (Session{"https://q.example", "tok", false}));
  EXPECT_EQ(mode(), 0600u);
  toml::table expected{
      {"session", toml::table{{"url", "https://q.example"}, {"token", "tok"}, {"insecure", false}}}};
  EXPECT_EQ(parsed(), expected);
  EXPECT_FALSE(fs::exists(dir() / "korvel.toml.tmp"));
}

// Exercises comments, dates, inline tables, arrays of tables, nested tables, a quoted key, and an
// unknown session key named `foreign`.
const char* const hand_made = R"(# written by hand
top = "value"
number = 42
when = 2024-05-01T10:00:00Z
inline = { b = 2, a = 1 }
list = [1, 2, 3]

[session]
url = "https://old.example"
token = "old-token"
insecure = true
foreign = "not kept"

[sync]
ignore = ["build", "node_modules"]
ledger_wal = false
mystery = [1, 2]

[sync.deeper]
x = 1.5

[[plugins]]
name = "a"

[[plugins]]
name = "b"

[zeta]
"odd key" = 'v'
)";

TEST_F(Config, RewritesKeepEverythingButForeignSessionKeys) {
  write(hand_made);
  ::chmod(file().c_str(), 0644);
  // A leftover from an interrupted write, readable by everyone.
  write_file(dir() / "korvel.toml.tmp", "stale");
  ::chmod((dir() / "korvel.toml.tmp").c_str(), 0644);
  // The non-session content that every later rewrite must reproduce exactly.
  const toml::table others = without_session(toml::parse(hand_made, std::string_view("hand")));

  // The old `insecure = true` is carried over while `foreign` is dropped, as the expectations
  // below show.
  config::remember(dir(), "https://new.example", "new-token");

  EXPECT_EQ(mode(), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "korvel.toml.tmp"));
  toml::table after = parsed();
  EXPECT_EQ(without_session(after), others);
  // Top-level values must stay top-level, not slide into the session table.
  EXPECT_EQ(*after["session"].as_table(),
            (toml::table{{"url", "https://new.example"}, {"token", "new-token"}, {"insecure", true}}));
  EXPECT_EQ(config::load(dir()), (Session{"https://new.example", "new-token", true}));
  EXPECT_FALSE(config::ledger_wal(dir()));
  EXPECT_EQ(config::ignore(dir()).names, (Names{"build", "node_modules"}));

  const std::string text = read_file(file());
  // The session keys must appear in the order url, token, insecure.
  const auto url = text.find("url ="), token = text.find("token ="), insecure = text.find("insecure =");
  ASSERT_NE(insecure, std::string::npos);
  EXPECT_LT(url, token);
  EXPECT_LT(token, insecure);
  // Plain values come before the first table header; sections follow the
  // session in key order.
  const auto positions = {text.find("number ="),    text.find("top ="),  text.find("[session]"),
                          text.find("[[plugins]]"), text.find("[sync]"), text.find("[zeta]")};
  // The positions are listed in the order the text must follow: plain keys first, then the
  // session, then the other tables by name.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
  EXPECT_EQ(text.back(), '\n');

  // Sign-out clears only the token and keeps the address and the `insecure` flag, as the load
  // below shows. The mode stays owner-only.
  config::forget(dir());

  after = parsed();
  EXPECT_EQ(without_session(after), others);
  EXPECT_EQ(config::load(dir()), (Session{"https://new.example", "", true}));
  EXPECT_EQ(mode(), 0600u);
}

// Calls that would store what is already there must leave both the bytes and the modification time
// alone. This includes sign-ins with an empty token or an empty address, which are ignored.
TEST_F(Config, UnchangedSessionIsNotRewritten) {
  write("[session]\nurl = 'https://q.example'\ntoken = 'tok'\ninsecure = true\n[sync]\nledger_wal = false\n");
  const std::string before = read_file(file());
  age();
  const auto aged = fs::last_write_time(file());

  struct Step {
    const char* name;
    std::function<void()> call;
  };
  const Step steps[] = {
      {"same sign-in", [&] { config::remember(dir(), "https://q.example", "tok"); }},
      {"empty token", [&] { config::remember(dir(), "https://other.example", ""); }},
      {"empty address", [&] { config::remember(dir(), "", "other"); }},
      {"same session",
       [&] {
         config::update(dir(), Session{"https://q.example", "tok", true});
       }},
  };
  // Every step is checked against the same aged time, so any step that rewrites the file fails
  // both its own check and all later ones.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.call();
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(fs::last_write_time(file()), aged);
  }

  // A second sign-out finds the token already empty and must not write.
  config::forget(dir());
  const std::string signed_out = read_file(file());
  EXPECT_EQ(config::load(dir()), (Session{"https://q.example", "", true}));
  age();
  const auto aged_again = fs::last_write_time(file());
  config::forget(dir());
  EXPECT_EQ(read_file(file()), signed_out);
  EXPECT_EQ(fs::last_write_time(file()), aged_again);
}

TEST_F(Config, RemovingTheSession) {
  // Nothing else left: the file goes.
  config::remember(dir(), "https://q.example", "tok");
  // When the session was the whole content, removing it deletes the file.
  config::update(dir(), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));

  // Other content stays, without a session table.
  write("[session]\nurl = 'u'\ntoken = 't'\n[sync]\nledger_wal = false\n");
  // With other content present, only the session table goes.
  config::update(dir(), std::nullopt);
  EXPECT_EQ(parsed(), (toml::table{{"sync", toml::table{{"ledger_wal", false}}}}));

  // A file without a session is left alone by a sign-out.
  age();
  const auto aged = fs::last_write_time(file());
  config::forget(dir());
  EXPECT_EQ(fs::last_write_time(file()), aged);
}

// A configuration kept among a user's dotfiles: every rewrite, the sign-out
// above all, reaches the linked file, and the link stays.
TEST_F(Config, ASymbolicLinkIsWrittenThroughAndStaysALink) {
  // The link is relative, `../dotfiles/korvel.toml`, and resolves from the data directory to
  // `target`.
  const fs::path target = tmp_ / "dotfiles" / "korvel.toml";
  fs::create_directories(target.parent_path());
  fs::create_directories(dir());
  write_file(target, "[sync]\nledger_wal = false\n");
  fs::create_symlink("../dotfiles/korvel.toml", file());

  config::remember(dir(), "https://q.example", "tok");
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(config::load(dir()), (Session{"https://q.example", "tok", false}));
  EXPECT_FALSE(config::ledger_wal(dir()));

  config::forget(dir());
  EXPECT_TRUE(fs::is_symlink(file()));
  // Checks that the token, written as a double-quoted value, has left the linked file.
  EXPECT_EQ(read_file(target).find("tok\""), std::string::npos) << read_file(target);
  EXPECT_EQ(config::load(dir()), (Session{"https://q.example", "", false}));

  // With nothing left the linked file goes, not just the link, which then
  // leads the next sign-in back to the same place.
  write_file(target, "[session]\nurl = 'u'\ntoken = 'secret'\n");
  // This removes the linked file and leaves a dangling link. The next sign-in recreates the target
  // through that link.
  config::update(dir(), std::nullopt);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(file()));
  config::remember(dir(), "https://q.example", "again");
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(config::load(dir()).token, "again");
  EXPECT_TRUE(fs::exists(target));
  // The temporary file of a write through the link would sit beside the target, so the whole
  // temporary tree is searched.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A missing key reads as empty, or false for `insecure`, and unknown keys are ignored. An inline
// session table works like a section. Any wrong type, syntax error or invalid UTF-8 yields a
// default session as a whole: one bad field also discards a valid url.
TEST_F(Config, LoadsSession) {
  struct Case {
    const char* content;
    Session expected;
  };
  const Case cases[] = {
      {"", {}},
      {"[sync]\nledger_wal = false\n", {}},
      {"[session]\nurl = 'sftp://me@host/x'\n", {"sftp://me@host/x", "", false}},
      {"[session]\ntoken = 't'\ninsecure = true\nother = 1\n", {"", "t", true}},
      {"session = { url = 'u', token = 't' }\n", {"u", "t", false}},
      {"sync = 1\n[session]\nurl = 'u'\ntoken = 't'\n", {"u", "t", false}},
      // Unusable session parts or files read as signed out.
      {"[session]\ninsecure = 'yes'\nurl = 'u'\n", {}},
      {"[session]\nurl = 5\n", {}},
      {"[session]\ntoken = ['t']\n", {}},
      {"session = 'u'\n", {}},
      {"[session\nurl = 'u'\n", {}},
      {"[session]\nurl = 'u\xff'\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write(c.content);
    EXPECT_EQ(config::load(dir()), c.expected);
  }
}

// `ledger_wal` and the ignore names fall back to their defaults independently of each other. The
// ignore names are a set, so `['b', 'a', 'b']` becomes {a, b}, and an empty list means no names at
// all.
TEST_F(Config, SyncSettingsReadIndependently) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool wal;
    Names names;
  };
  const Case cases[] = {
      {std::nullopt, true, default_names},
      {"", true, default_names},
      {"[sync]\nledger_wal = false\n", false, default_names},
      {"[sync]\nledger_wal = true\nignore = ['a']\n", true, {"a"}},
      {"[sync]\nledger_wal = 'false'\n", true, default_names},
      {"[sync]\nledger_wal = 0\n", true, default_names},
      {"sync = 1\n", true, default_names},
      {"sync = [1]\n", true, default_names},
      {"[sync]\nignore = []\n", true, {}},
      {"[sync]\nignore = 'node_modules'\n", true, default_names},
      {"[sync]\nignore = ['a', 1]\n", true, default_names},
      {"[sync]\nignore = ['b', 'a', 'b']\n", true, {"a", "b"}},
      // Each setting survives the other being malformed, and a broken session.
      {"[sync]\nledger_wal = false\nignore = 5\n", false, default_names},
      {"[sync]\nledger_wal = 'x'\nignore = ['x']\n", true, {"x"}},
      {"[session]\ninsecure = 'yes'\n[sync]\nledger_wal = false\nignore = ['x']\n", false, {"x"}},
      {"session = 3\n[sync]\nledger_wal = false\n", false, default_names},
      // A syntax error anywhere hides everything.
      {"[sync]\nledger_wal = false\nignore = ['x']\n[other\n", true, default_names},
      {"[sync]\nledger_wal = false\nignore = ['\xc3']\n", true, default_names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    // The file is removed before each case, so the `std::nullopt` case really has no file.
    fs::remove(file());
    if (c.content) write(*c.content);
    EXPECT_EQ(config::ledger_wal(dir()), c.wal);
    EXPECT_EQ(config::ignore(dir()).names, c.names);
  }
}

// For each unusable file, all three writing calls must leave its bytes unchanged and each must log
// the same warning.
TEST_F(Config, UnreadableFileIsLeftAlone) {
  const char* const contents[] = {
      "[session]\nurl = 'u'\ntoken = 't'\n[sync]\nignore = ['x'\n",     // syntax error
      "[session]\nurl = 'u'\ntoken = 't'\n[sync]\nname = 'caf\xe9'\n",  // not UTF-8
      "session = 'u'\n[sync]\nledger_wal = false\n",                    // session not a table
      "[session]\nurl = 'u'\ninsecure = 'yes'\n[sync]\nledger_wal = false\n",
      "[session]\nurl = 'u'\ntoken = 7\n",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    write(content);
    // A fresh capture every round, so the three expected records are one per call below.
    korvel_core::log::Capture capture;

    config::remember(dir(), "https://q.example", "tok");
    config::forget(dir());
    config::update(dir(), Session{"https://q.example", "tok", true});

    EXPECT_EQ(read_file(file()), content);
    EXPECT_EQ(capture.records().size(), 3u);
    EXPECT_TRUE(capture.contains(korvel_core::log::Level::Warn,
                                 "cannot read " + file().string() + ", leaving it unchanged"));
  }
}

// The TOML reader recurses once per key component, in parsing as in freeing
// the document: a hand-made file must not be able to overflow the stack.
TEST_F(Config, DeeplyNestedKeysReadAsUnusable) {
  std::string deep_key;
  // Builds a dotted key with 100000 components.
  for (int i = 0; i < 100000; ++i) deep_key += i ? ".a" : "a";
  // Replacing each `a` with `b` gives a key of the same depth for use as a table header.
  std::string deep_header = deep_key;
  for (char& c : deep_header)
    if (c == 'a') c = 'b';
  // The dots of numbers, dates, strings and comments are no nesting.
  std::string floats = "floats = [";
  for (int i = 0; i < 3000; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  const std::string fine =
      "[session]\nurl = 'https://a.b.c.example'\ntoken = 't'\n[sync]\nledger_wal = false\n" + floats +
      "when = 1979-05-27T07:32:00.999999-07:00\nat = 07:32:00.5\ns = '" + std::string(5000, '.') +
      "'\nm = \"\"\"\n" + std::string(5000, '.') + "\"\"\"\n# " + std::string(5000, '.') + "\n";
  write(fine);
  EXPECT_EQ(config::load(dir()), (Session{"https://a.b.c.example", "t", false}));
  EXPECT_FALSE(config::ledger_wal(dir()));

  // Deep nesting through a dotted key, a table header and an inline table. Each must read as
  // defaults everywhere, and sign-in must leave the file untouched.
  const std::string contents[] = {
      "[session]\nurl = 'u'\ntoken = 't'\n[sync]\nledger_wal = false\n" + deep_key + " = 1\n",
      "[sync]\nledger_wal = false\n[" + deep_header + "]\nx = 1\n",
      "[sync]\nledger_wal = false\nx = { " + deep_key + " = 1 }\n",
  };
  for (const auto& content : contents) {
    write(content);
    EXPECT_EQ(config::load(dir()), Session{});
    EXPECT_TRUE(config::ledger_wal(dir()));
    EXPECT_EQ(config::ignore(dir()).names, default_names);
    config::remember(dir(), "https://q.example", "tok");
    EXPECT_EQ(read_file(file()), content);
  }
}

// When the configuration path is a folder, neither sign-in nor session removal touches it, and
// loading gives the default session.
TEST_F(Config, ConfigPathThatIsAFolderIsLeftAlone) {
  fs::create_directories(file() / "inside");
  config::remember(dir(), "https://q.example", "tok");
  config::update(dir(), std::nullopt);
  EXPECT_TRUE(fs::exists(file() / "inside"));
  EXPECT_EQ(config::load(dir()), Session{});
}

// A url that is not UTF-8 is refused and the file keeps its old bytes. Spaces, quotes,
// backslashes, a tab, a control byte and triple quotes must round-trip exactly.
TEST_F(Config, TextsThatCannotBeWrittenFaithfullyAreNotSaved) {
  write("[sync]\nledger_wal = false\n");
  const std::string before = read_file(file());

  // Not UTF-8: the writer would store other bytes than the ones given.
  config::remember(dir(), "https://q.example/\xff", "tok");

  EXPECT_EQ(read_file(file()), before);

  // Texts that need escaping are stored exactly.
  const std::string url = "https://q.example/a b'c\"d\\e";
  const std::string token = "t\tok\x01'''";
  config::remember(dir(), url, token);
  EXPECT_EQ(config::load(dir()), (Session{url, token, false}));
  EXPECT_FALSE(config::ledger_wal(dir()));
}

TEST_F(Config, ReadMapsTheWholeDocument) {
  // A missing file reads as no document at all.
  EXPECT_FALSE(config::read<config::ConfigFile>(file()));
  write("z = 1\n[session]\nurl = 'u'\n[a]\nb = 2\n");
  auto doc = config::read<config::ConfigFile>(file());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->session, (Session{"u", "", false}));
  // The session is split out of the document and everything else stays in `rest`. Iteration
  // follows key order, so `a` comes before `z` even though `z` comes first in the text.
  EXPECT_EQ(doc->rest, (toml::table{{"a", toml::table{{"b", 2}}}, {"z", 1}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->rest) keys.emplace_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "z"}));

  write("[a]\nb = 2\n");
  doc = config::read<config::ConfigFile>(file());
  ASSERT_TRUE(doc);
  // A document without a session table yields an empty session.
  EXPECT_FALSE(doc->session);
}

// A path matches when any of its components equals a name exactly, with case counting. Neither a
// partial component nor an empty path matches. A default-constructed `Ignore` matches nothing, and
// a name containing a space is treated as a single component.
TEST(Ignore, MatchesWholeComponents) {
  struct Case {
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"node_modules/pkg/index.js", true},
      {"src/node_modules", true},
      {"a/.DS_Store", true},
      {"Thumbs.db", true},
      {"deep/er/desktop.ini", true},
      {"my_node_modules/x", false},
      {"node_modules_x/y", false},
      {"Desktop.ini", false},
      {"a/desktop.ini.bak", false},
      {"thumbs.db", false},
      {"", false},
  };
  const auto defaults = config::Ignore::defaults();
  const config::Ignore none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(defaults.matches(RelPath(c.path)), c.matches);
    EXPECT_FALSE(none.matches(RelPath(c.path)));
  }
  const config::Ignore spaced{{"a b"}};
  EXPECT_TRUE(spaced.matches(RelPath("x/a b/y")));
  EXPECT_FALSE(spaced.matches(RelPath("x/a/b")));
}

}  // namespace
