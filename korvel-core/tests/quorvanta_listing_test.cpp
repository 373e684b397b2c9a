/*
 * Tests for the listing reader and the change-message reader. They hand JSON answer bodies to
 * read_listing, to the piecewise ListingFeed and to read_watch_message, then check the entries,
 * the exact fault texts and the log lines. Each helper reads under a fixed path prefix and
 * collects log records through a Capture created before the read. Envelope faults fail the whole
 * read, while faulty entries, unusable names and repeated names are skipped with bounded logging.
 * The feed tests compare every piecewise reading with the reading of the whole body, so the feed
 * must match read_listing in entries, errors and log lines alike.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/quorvanta/listing.hpp"
#include "korvel_core/remote/quorvanta/watch_message.hpp"

using namespace korvel_core::remote;
using korvel_core::remote::file::FileInfo;
using korvel_core::remote::quorvanta::read_listing;
using korvel_core::remote::quorvanta::WatchMessage;

namespace {

// Wraps one entry text in an envelope with status "ok" and a one-element results array; the
// doubled braces are literal braces for fmt.
std::string body_with(std::string_view entry) {
  return fmt::format(R"({{"status":"ok","results":[{}]}})", entry);
}

// Reads a one-entry body under "/t/" and returns that entry. On a failed read or a count other
// than one it records a failed expectation and returns a default FileInfo, so the calling test
// keeps running.
FileInfo only_info(std::string_view entry) {
  auto entries = read_listing(body_with(entry), "/t/");
  // The streamed message is built only when the expectation fails, so error() is reached only when
  // there is no value.
  EXPECT_TRUE(entries.has_value()) << entry << " -> " << entries.error().to_string();
  EXPECT_TRUE(entries && entries->size() == 1) << entry;
  if (!entries || entries->size() != 1) return {};
  return entries->front();
}

// The error text of a body that must fail.
std::string failure(std::string_view body) {
  // Returns "<accepted>" for a body that reads, so that bodies expected to succeed fit the same
  // prefix check in the table. Otherwise it also checks that the fault is of the Api kind.
  auto entries = read_listing(body, "/t/");
  if (entries) return "<accepted>";
  EXPECT_TRUE(entries.error().is<error::Api>());
  return entries.error().to_string();
}

// Collects names in listing order, so order checks compare server order directly.
std::vector<std::string> names_of(const std::vector<FileInfo>& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing) out.push_back(f.name);
  return out;
}

// Keeps only records of the given level, in the order they were recorded.
std::vector<std::string> messages(const korvel_core::log::Capture& capture, korvel_core::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

// rfind with start position 0 can only match at index 0, so this is a prefix test. For example,
// "<accepted>" matches the prefix "<accepted>" exactly.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Checks only the leading kind of each fault text. The accepted rows show that the envelope may be
// an object with keys in any order and extra keys, or a two-element array of status and results
// surrounded by white space.
TEST(Listing, EnvelopeFaults) {
  struct Case {
    const char* body;
    const char* prefix;
  };
  // The rows fix the order of checks. Malformed JSON, missing, duplicate or mistyped envelope
  // fields, and trailing text give "invalid json response". A status other than exactly "ok" comes
  // next: "OK" and "" fail, and "denied" with results 42 reports the status rather than the
  // results. A results value that is not an array comes last, with "invalid results".
  const Case cases[] = {
      {R"({"status":"ok","results":[]})", "<accepted>"},
      {R"({"results":[],"extra":{"x":1},"status":"ok"})", "<accepted>"},
      {R"(  ["ok", []] )", "<accepted>"},
      {"<html><body>Bad gateway</body></html>", "api error: invalid json response: "},
      {"", "api error: invalid json response: "},
      {R"({"status":"ok"})", "api error: invalid json response: "},
      // The envelope is checked before the status word.
      {R"({"status":"error"})", "api error: invalid json response: "},
      {R"({"results":[]})", "api error: invalid json response: "},
      {R"({"status":1,"results":[]})", "api error: invalid json response: "},
      {R"({"status":null,"results":[]})", "api error: invalid json response: "},
      {R"({"status":"ok","results":[]} x)", "api error: invalid json response: "},
      {R"({"status":"ok","results":[],"status":"ok"})", "api error: invalid json response: "},
      // A byte-order mark is not white space.
      {"\xEF\xBB\xBF{\"status\":\"ok\",\"results\":[]}", "api error: invalid json response: "},
      {R"("ok")", "api error: invalid json response: "},
      {R"(["ok"])", "api error: invalid json response: "},
      {R"(["ok", [], 1])", "api error: invalid json response: "},
      {R"({"status":"OK","results":[]})", "api error: status: OK"},
      {R"({"status":"denied","results":42,"other":true})", "api error: status: denied"},
      {R"({"status":"","results":[]})", "api error: status: "},
      {R"({"status":"ok","results":null})", "api error: invalid results: "},
      {R"({"status":"ok","results":{"name":"a","type":"file"}})", "api error: invalid results: "},
      // Entries read before the envelope turns out wrong are not returned.
      {R"({"results":[{"name":"a","type":"file"}],"status":"denied"})", "api error: status: denied"},
      {R"({"status":"ok","results":[{"name":"a","type":"file"}],"results":[]})", "api error: invalid json response: "},
      {R"({"status":"ok","results":[{"name":"a","type":"file"},{"name":"b")", "api error: invalid json response: "},
      {R"(["ok",[{"name":"a","type":"file"}],[]])", "api error: invalid json response: "},
      {R"({"status":["ok"],"results":[]})", "api error: invalid json response: "},
      {R"({"status":"ok","results":{"a":[{"name":"a","type":"file"}]}})", "api error: invalid results: "},
  };
  // A failing row prints the body and the text it produced.
  for (const auto& c : cases) {
    const auto text = failure(c.body);
    EXPECT_TRUE(starts_with(text, c.prefix)) << c.body << " -> " << text;
  }
  // Exact texts where the whole text is ours.
  EXPECT_EQ(failure(R"({"status":"OK","results":[]})"), "api error: status: OK");
  // The description after the prefix names the fault.
  EXPECT_NE(failure(R"({"status":"ok","results":[],"status":"ok"})").find("duplicate field `status`"),
            std::string::npos);
}

// A body that is no listing fails whole, with a text that says what is wrong
// and where; the reader is free to change only if these stay as they are.
TEST(Listing, AnswersThatAreNoListingFailWithTheirWholeDescription) {
  // Each row holds the complete expected text. Parse errors carry a line and column and end with
  // "(expected the envelope)", while structural faults name the field or the expected shape.
  struct Case {
    std::string body;
    std::string text;
  };
  // Even deep nesting inside results is an envelope fault. The row with 200 brackets exceeds the
  // 128-level limit and fails the whole read instead of skipping one entry.
  const Case cases[] = {
      {"",
       "api error: invalid json response: parse error at line 1, column 1: syntax error while parsing value "
       "- unexpected end of input; expected '[', '{', or a literal (expected the envelope)"},
      {"<html><body>Bad gateway</body></html>",
       "api error: invalid json response: parse error at line 1, column 1: syntax error while parsing value "
       "- invalid literal; last read: '<' (expected the envelope)"},
      {R"({"status":"ok","results":[]} x)",
       "api error: invalid json response: parse error at line 1, column 30: syntax error while parsing value "
       "- invalid literal; last read: '\"results\":[]} x'; expected end of input (expected the envelope)"},
      {R"({"status":"ok","results":[],})",
       "api error: invalid json response: parse error at line 1, column 29: syntax error while parsing "
       "object key - unexpected '}'; expected string literal (expected the envelope)"},
      {R"({'status':'ok','results':[]})",
       "api error: invalid json response: parse error at line 1, column 2: syntax error while parsing object "
       "key - invalid literal; last read: '{''; expected string literal (expected the envelope)"},
      {R"({"status":"ok","results":[{"name":"a","type":"file"},{"name":"b")",
       "api error: invalid json response: parse error at line 1, column 65: syntax error while parsing "
       "object - unexpected end of input; expected '}' (expected the envelope)"},
      {R"({"status":"ok","results":[{"name":"a","type":"file","size":01}]})",
       "api error: invalid json response: parse error at line 1, column 61: syntax error while parsing "
       "object - unexpected number literal; expected '}' (expected the envelope)"},
      {R"({"status":"ok","results":[{"name":"a","type":"file","size":NaN}]})",
       "api error: invalid json response: parse error at line 1, column 60: syntax error while parsing value "
       "- invalid literal; last read: '\"size\":N' (expected the envelope)"},
      {"{\"status\":\"ok\",\"results\":[{\"name\":\"a\x01\",\"type\":\"file\"}]}",
       "api error: invalid json response: parse error at line 1, column 37: syntax error while parsing value "
       "- invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: "
       "'\"a<U+0001>' (expected the envelope)"},
      {"{\"status\":\"ok\",\"results\":[{\"name\":\"a\xff\",\"type\":\"file\"}]}",
       "api error: invalid json response: parse error at line 1, column 37: syntax error while parsing value "
       "- invalid string: ill-formed UTF-8 byte; last read: '\"a\xFF' (expected the envelope)"},
      {R"({"status":"ok","results":[{"name":"a\x","type":"file"}]})",
       "api error: invalid json response: parse error at line 1, column 38: syntax error while parsing value "
       "- invalid string: forbidden character after backslash; last read: '\"a\\x' (expected the envelope)"},
      {R"({"status":"ok","results":[{"name":"\ud800","type":"file"}]})",
       "api error: invalid json response: parse error at line 1, column 42: syntax error while parsing value "
       "- invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
       "'\"\\ud800\"' (expected the envelope)"},
      {"\xEF\xBB\xBF{\"status\":\"ok\",\"results\":[]}",
       "api error: invalid json response: byte-order mark before the value (expected the envelope)"},
      {fmt::format(R"({{"status":"ok","results":[{}{}]}})", std::string(200, '['), std::string(200, ']')),
       "api error: invalid json response: nesting deeper than 128 levels (expected the envelope)"},
      {R"({"status":"ok","results":[],"status":"ok"})",
       "api error: invalid json response: duplicate field `status` in the envelope"},
      {R"({"status":"ok"})", "api error: invalid json response: missing field `results` in the envelope"},
      {R"({"results":[]})", "api error: invalid json response: missing field `status` in the envelope"},
      {R"({"status":1,"results":[]})",
       "api error: invalid json response: invalid type: an integer, expected a string for `status` in the "
       "envelope"},
      {R"({"status":{"ok":true},"results":[]})",
       "api error: invalid json response: invalid type: an object, expected a string for `status` in the "
       "envelope"},
      {R"("ok")", "api error: invalid json response: invalid type: a string, expected the envelope"},
      {R"(["ok",[],1])",
       "api error: invalid json response: invalid length 3, expected the envelope with 2 to 2 elements"},
      {R"({"status":"denied","results":[]})", "api error: status: denied"},
      {R"({"status":"ok","results":null})",
       "api error: invalid results: invalid type: null, expected an array of entries"},
      {R"({"status":"ok","results":{"name":"a","type":"file"}})",
       "api error: invalid results: invalid type: an object, expected an array of entries"},
  };
  // Compares the whole text, so any change to the wording or to the column numbers fails here.
  for (const auto& c : cases) EXPECT_EQ(failure(c.body), c.text) << c.body;
}

// Each faulty entry sits between a good object entry and a good positional entry, so it is always
// element 1, and only it may be skipped.
TEST(Listing, FaultyEntriesAreSkippedAndTheRestListed) {
  struct Case {
    const char* entry;
    const char* fault;
  };
  const Case cases[] = {
      {R"({"path":"/a","type":"file"})", "missing field `name` in an entry"},
      {R"({"name":"a","size":1})", "missing field `type` in an entry"},
      {R"({"name":null,"type":"file"})", "invalid type: null, expected a string for `name` in an entry"},
      {R"({"name":"a","type":"file","size":"1"})",
       "invalid type: a string, expected a 64-bit integer for `size` in an entry"},
      {R"({"name":"a","type":"file","size":1.0})",
       "invalid type: a floating-point number, expected a 64-bit integer for `size` in an entry"},
      {R"({"name":"a","type":"file","size":1e3})",
       "invalid type: a floating-point number, expected a 64-bit integer for `size` in an entry"},
      {R"({"name":"a","type":"file","time":9223372036854775808})",
       "integer 9223372036854775808 out of range for `time` in an entry"},
      {R"({"name":"a","type":"file","time":-9223372036854775809})",
       "invalid type: a floating-point number, expected a 64-bit integer for `time` in an entry"},
      {R"({"name":"a","type":"file","size":null})",
       "invalid type: null, expected a 64-bit integer for `size` in an entry"},
      {R"({"name":"a","type":"file","path":null})", "invalid type: null, expected a string for `path` in an entry"},
      {R"({"name":"a","type":"file","metadata":null})", "invalid type: null, expected the permissions"},
      {R"({"name":"a","type":"file","metadata":{"can_read":"yes"}})",
       "invalid type: a string, expected a boolean or null for `can_read` in the permissions"},
      {R"({"name":"a","type":"file","metadata":[true,true,true,true,true,true,true,true]})",
       "invalid length 8, expected the permissions with 0 to 7 elements"},
      {R"(["a","/a",1,2])", "invalid length 4, expected an entry with 5 to 6 elements"},
      {R"(["a","/a",1,2,"file",{},null])", "invalid length 7, expected an entry with 5 to 6 elements"},
      {R"("a")", "invalid type: a string, expected an entry"},
      {R"(null)", "invalid type: null, expected an entry"},
      // Nested values where a field wants a plain one: passed over whole, so
      // what follows is read in its place.
      {R"({"name":["b",{"name":"c","type":"file"}],"type":"file"})",
       "invalid type: an array, expected a string for `name` in an entry"},
      {R"({"name":"a","type":{"type":"file"}})", "invalid type: an object, expected a string for `type` in an entry"},
      {R"({"name":"a","type":"file","metadata":{"can_read":[{"can_read":true}]}})",
       "invalid type: an array, expected a boolean or null for `can_read` in the permissions"},
      {R"([["b"],"/b",1,2,"file"])", "invalid type: an array, expected a string for `name` in an entry"},
  };
  for (const auto& c : cases) {
    korvel_core::log::Capture capture;
    // The positional entry reads as name "after", path, size 7, time 0 and type "directory".
    // Reading it correctly shows that the skipped element was passed over whole, including any
    // nested entry-like objects inside it.
    const auto body = fmt::format(
        R"({{"status":"ok","results":[{{"name":"before","type":"file"}},{},["after","/x/after",7,0,"directory"]]}})",
        c.entry);
    auto listing = read_listing(body, "/x/");
    // A faulty entry must never fail the whole read; the error text is printed if it does.
    ASSERT_TRUE(listing) << c.entry << " -> " << listing.error().to_string();
    EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"before", "after"})) << c.entry;
    if (listing->size() == 2) {
      // Size 7 and the directory flag come from positions three and five of the array, so a reader
      // that lost its place after the skipped element would fail here.
      EXPECT_EQ((*listing)[1].size, 7u) << c.entry;
      EXPECT_TRUE((*listing)[1].is_dir) << c.entry;
    }
    // Exactly one warning is expected, naming the path prefix, the element index and the fault.
    // For example, a null name gives "skipping element 1: invalid type: null, expected a string
    // for `name` in an entry".
    EXPECT_EQ(messages(capture, korvel_core::log::Level::Warn),
              std::vector<std::string>{fmt::format(R"(listing of "/x/": skipping element 1: {})", c.fault)})
        << c.entry;
  }
}

// A name of 255 bytes is kept, while 256 or more is dropped with a warning. A repeated name keeps
// its first entry and logs one debug line for each later one, even when the later one has a
// different type.
TEST(Listing, NamesThatCannotBeChildrenOrComeAgainAreDroppedOnce) {
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  const std::string huge(5000, 'h');
  auto file = [](std::string_view name) { return fmt::format(R"({{"name":"{}","type":"file"}})", name); };
  auto folder = [](std::string_view name) { return fmt::format(R"({{"name":"{}","type":"directory"}})", name); };
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> names;
    std::vector<bool> dirs;
    std::size_t warnings;
    std::size_t debugs;
  };
  // In the last row, both huge names warn and are dropped, the first "x" is kept, and the second
  // "x" gives one debug line: 2 warnings and 1 debug.
  const Case cases[] = {
      {{file(huge), file("a"), file("b")}, {"a", "b"}, {false, false}, 1, 0},
      {{file(too_long), file(longest)}, {longest}, {false}, 1, 0},
      // The first of a name is kept, whatever the others say.
      {{file("a"), folder("a")}, {"a"}, {false}, 0, 1},
      {{folder("a"), file("a"), file("a")}, {"a"}, {true}, 0, 2},
      {{file("b"), file("a"), file("b"), file("c"), file("a")}, {"b", "a", "c"}, {false, false, false}, 0, 2},
      {{file(huge), file(huge), file("x"), file("x")}, {"x"}, {false}, 2, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    korvel_core::log::Capture capture;
    std::string joined;
    // Joins the entries with commas, with no comma before the first one.
    for (const auto& e : c.entries) joined += (joined.empty() ? "" : ",") + e;
    auto listing = read_listing(fmt::format(R"({{"status":"ok","results":[{}]}})", joined), "/d/");
    ASSERT_TRUE(listing) << i;
    EXPECT_EQ(names_of(*listing), c.names) << i;
    std::vector<bool> dirs;
    for (const auto& f : *listing) dirs.push_back(f.is_dir);
    EXPECT_EQ(dirs, c.dirs) << i;
    const auto warnings = messages(capture, korvel_core::log::Level::Warn);
    const auto debugs = messages(capture, korvel_core::log::Level::Debug);
    EXPECT_EQ(warnings.size(), c.warnings) << i;
    EXPECT_EQ(debugs.size(), c.debugs) << i;
    for (const auto& m : warnings) {
      EXPECT_TRUE(m.starts_with(R"(listing of "/d/": skipping entry with unusable name )")) << m;
      // A 5000-byte name must not be copied into the log; the message stays under 200 characters.
      EXPECT_LT(m.size(), 200u) << "a huge name is shown by its start and length";
    }
    for (const auto& m : debugs) EXPECT_TRUE(m.starts_with(R"(listing of "/d/": skipping repeated entry )")) << m;
  }
}

// Each of the 1000 rounds adds an empty name (unusable, a warning), a second "kept" (repeated, a
// debug line) and 42 (no entry, a warning), so each kind occurs 1000 times.
TEST(Listing, ManyBadEntriesLogABoundedNumberOfLines) {
  korvel_core::log::Capture capture;
  std::string results = R"({"name":"kept","type":"file"})";
  // Every round reuses the name "kept", so only the first entry survives and each later one counts
  // as a repeat.
  for (int i = 0; i < 1000; ++i) results += R"(,{"name":"","type":"file"},{"name":"kept","type":"file"},42)";
  auto listing = read_listing(fmt::format(R"({{"status":"ok","results":[{}]}})", results), "/many/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(names_of(*listing), std::vector<std::string>{"kept"});
  const auto warnings = messages(capture, korvel_core::log::Level::Warn);
  const auto debugs = messages(capture, korvel_core::log::Level::Debug);
  // 16 of each kind one by one, then one count.
  EXPECT_EQ(warnings.size(), 34u);
  EXPECT_EQ(debugs.size(), 17u);
  // The summary counts what was not logged one by one: 1000 − 16 = 984.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      R"(listing of "/many/": skipping 984 more elements that are no readable entry)"),
            warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      R"(listing of "/many/": skipping 984 more entries with unusable names)"),
            warnings.end());
  // The repeat summary comes after every single repeat line, so it is the last debug record.
  EXPECT_EQ(debugs.back(), R"(listing of "/many/": skipping 984 more repeated entries)");
}

// Defaults for a bare object entry: size 0, no time, not a directory, and every permission true.
// Unknown keys with nested values are ignored.
TEST(Listing, EntryValuesAndDefaults) {
  using namespace std::chrono;
  const auto epoch = system_clock::time_point();

  FileInfo plain = only_info(R"({"name":"a.txt","type":"file","unknown":[1,{"x":null}]})");
  EXPECT_EQ(plain.name, "a.txt");
  EXPECT_EQ(plain.size, 0u);
  EXPECT_EQ(plain.mtime, std::nullopt);
  EXPECT_FALSE(plain.is_dir);
  EXPECT_TRUE(plain.can_read && plain.can_write && plain.can_rename && plain.can_move && plain.can_delete);

  // A negative size gives no size at all, which differs from the 0 of a missing size.
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","size":-1})").size, std::nullopt);
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","size":9223372036854775807})").size, 9223372036854775807u);
  // Time is taken in milliseconds since the epoch; 0 and negative values give no time.
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","time":0})").mtime, std::nullopt);
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","time":-5})").mtime, std::nullopt);
  // 1700000000123 ms is split into 1700000000 s and 123 ms, kept exactly at nanosecond precision.
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","time":1700000000123})").mtime,
            epoch + seconds(1'700'000'000) + nanoseconds(123'000'000));
  // Too far ahead for the clock: no time rather than a wrapped one.
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","time":9223372036854775807})").mtime, std::nullopt);

  // Only the exact lower-case word "directory" marks a directory; other spellings and other words
  // give a file.
  EXPECT_TRUE(only_info(R"({"name":"d","type":"directory"})").is_dir);
  EXPECT_FALSE(only_info(R"({"name":"d","type":"Directory"})").is_dir);
  EXPECT_FALSE(only_info(R"({"name":"d","type":"folder"})").is_dir);

  // Positional forms, with trailing fields defaulted.
  FileInfo positional = only_info(R"(["p","/p",5,2000,"file",[false,null,null,null,true]])");
  EXPECT_EQ(positional.name, "p");
  EXPECT_EQ(positional.size, 5u);
  EXPECT_EQ(positional.mtime, epoch + seconds(2));
  EXPECT_FALSE(positional.can_read);
  EXPECT_TRUE(positional.can_write);
  // A five-element entry with an empty path is accepted, with its permissions defaulted.
  EXPECT_TRUE(only_info(R"(["p","",0,0,"directory"])").is_dir);

  // Inside "results" a repeated key is not a fault: the later one wins.
  EXPECT_EQ(only_info(R"({"name":"first","type":"file","name":"second"})").name, "second");
}

// For a file, can_write follows can_upload, and a null can_upload leaves it true. For a directory,
// can_upload is ignored: a boolean can_create_file decides, otherwise can_create_directory
// decides, and with neither present can_write is true.
TEST(Listing, Permissions) {
  struct Case {
    const char* type;
    const char* meta;
    bool can_write;
  };
  // The directory rows show the precedence: can_create_file true with can_create_directory false
  // gives true, while a null can_create_file lets can_create_directory false decide.
  const Case cases[] = {
      {"file", R"({"can_upload":false})", false},
      {"file", R"({"can_upload":true,"can_create_file":false})", true},
      {"file", R"({"can_upload":null})", true},
      {"directory", R"({"can_upload":false})", true},
      {"directory", R"({"can_create_file":false,"can_create_directory":true})", false},
      {"directory", R"({"can_create_file":true,"can_create_directory":false})", true},
      {"directory", R"({"can_create_directory":false})", false},
      {"directory", R"({"can_create_file":null,"can_create_directory":false})", false},
      {"directory", R"({})", true},
  };
  for (const auto& c : cases) {
    const auto info = only_info(fmt::format(R"({{"name":"x","type":"{}","metadata":{}}})", c.type, c.meta));
    EXPECT_EQ(info.can_write, c.can_write) << c.type << " " << c.meta;
  }
  // Each remaining permission follows its own flag, and unknown metadata keys are ignored.
  const auto info = only_info(
      R"({"name":"x","type":"file","metadata":{"can_read":false,"can_rename":false,"can_move":true,"can_delete":false,"other":"x"}})");
  EXPECT_FALSE(info.can_read);
  EXPECT_FALSE(info.can_rename);
  EXPECT_TRUE(info.can_move);
  EXPECT_FALSE(info.can_delete);
}

// Entries keep the server's order and are not sorted, for example b, a, c.
TEST(Listing, KeepsServerOrder) {
  auto infos = read_listing(
      R"({"status":"ok","results":[{"name":"b","type":"file"},{"name":"a","type":"directory"},{"name":"c","type":"file"}]})",
      "/docs/");
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 3u);
  EXPECT_EQ(names_of(*infos), (std::vector<std::string>{"b", "a", "c"}));
}

// The names "", ".", "..", a name with "/", and a name with NUL are each dropped with one warning.
// Names that are only dots beyond two, or that begin with a dot, are kept.
TEST(Listing, UnusableNamesNeverReachTheMount) {
  using namespace std::string_literals;
  korvel_core::log::Capture capture;
  auto infos = read_listing(
      R"({"status":"ok","results":[
        {"name":"","type":"file"},{"name":".","type":"directory"},{"name":"..","type":"directory"},
        {"name":"../../etc","type":"file"},{"name":"a/b","type":"file"},{"name":"nul\u0000x","type":"file"},
        {"name":"good","type":"file"},{"name":"...","type":"file"},{"name":".hidden","type":"file"}]})",
      "/shared/");
  ASSERT_TRUE(infos);
  EXPECT_EQ(names_of(*infos), (std::vector<std::string>{"good", "...", ".hidden"}));

  // Exactly the six dropped names log, all as warnings. Each line quotes the prefix and contains
  // no raw NUL byte.
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 6u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, korvel_core::log::Level::Warn);
    EXPECT_NE(r.message.find("\"/shared/\""), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find('\0'), std::string::npos);
  }
  EXPECT_NE(records[5].message.find(R"("nul\u{0}x")"), std::string::npos) << records[5].message;

  // The s suffix keeps the embedded NUL, making a two-character string, which is rejected, while a
  // lone space passes.
  EXPECT_FALSE(names::is_safe("x\0"s));
  EXPECT_TRUE(names::is_safe(" "));
}

// A change message is an object or an array of exactly four elements, in the order kind, op, path,
// target. A missing or null target gives none, extra object keys are ignored, and kind and op are
// not restricted to known words.
TEST(WatchMessageRead, Cases) {
  struct Case {
    const char* text;
    std::optional<WatchMessage> message;
  };
  // Leading space, CR, LF and tab are allowed, but a vertical tab or a byte-order mark is not.
  // Trailing text is rejected, and so is a repeated key, unlike inside listing entries.
  const Case cases[] = {
      {R"({"kind":"fs","op":"mv","path":"/a","target":"/b"})", WatchMessage{"fs", "mv", "/a", "/b"}},
      {" \r\n\t{\"kind\":\"fs\",\"op\":\"save\",\"path\":\"/a\"}\n\n",
       WatchMessage{"fs", "save", "/a", std::nullopt}},
      {R"({"kind":"fs","op":"rm","path":"/a","target":null,"extra":[1,2]})",
       WatchMessage{"fs", "rm", "/a", std::nullopt}},
      {R"({"kind":"other","op":"weird","path":""})", WatchMessage{"other", "weird", "", std::nullopt}},
      {R"(["fs","mv","/a","/b"])", WatchMessage{"fs", "mv", "/a", "/b"}},
      {R"(["fs","rm","/a",null])", WatchMessage{"fs", "rm", "/a", std::nullopt}},
      {R"(["fs","rm","/a"])", std::nullopt},
      {R"(["fs","rm","/a",null,1])", std::nullopt},
      {R"({"kind":"fs","path":"/a"})", std::nullopt},
      {R"({"kind":"fs","op":"rm","path":null})", std::nullopt},
      {R"({"kind":"fs","op":"rm","path":"/a","target":5})", std::nullopt},
      {R"({"kind":"fs","op":"rm","path":"/a"} {})", std::nullopt},
      {R"({"kind":"fs","op":"rm","path":"/a"}x)", std::nullopt},
      {R"({"kind":"fs","op":"rm","path":"/a","path":"/b"})", std::nullopt},
      {"\v{\"kind\":\"fs\",\"op\":\"rm\",\"path\":\"/a\"}", std::nullopt},
      {"\xEF\xBB\xBF{\"kind\":\"fs\",\"op\":\"rm\",\"path\":\"/a\"}", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvanta::read_watch_message(c.text), c.message) << c.text;
}

// A depth of 200000 must end in the nesting fault rather than in a crash.
TEST(Listing, DeepNestingFailsCleanly) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Deep enough to exhaust the stack of a recursive copy or comparison.
  const auto deep = failure(fmt::format(R"({{"status":"ok","results":[{}]}})", nested(200000)));
  EXPECT_TRUE(starts_with(deep, "api error: invalid json response: nesting deeper than 128 levels")) << deep;
  // Within the limit the entries are read, and this one is skipped as no
  // entry.
  korvel_core::log::Capture capture;
  // At depth 100 the entry is an array holding one nested array. It has one element, so it is
  // skipped as element 0 and the listing comes out empty.
  const auto shallow = read_listing(fmt::format(R"({{"status":"ok","results":[{}]}})", nested(100)), "/t/");
  ASSERT_TRUE(shallow) << shallow.error().to_string();
  EXPECT_TRUE(shallow->empty());
  EXPECT_EQ(messages(capture, korvel_core::log::Level::Warn),
            std::vector<std::string>{
                R"(listing of "/t/": skipping element 0: invalid length 1, expected an entry with 5 to 6 elements)"});
  // An ignored key nested that deep still makes a change message unreadable.
  EXPECT_EQ(quorvanta::read_watch_message(
                fmt::format(R"({{"kind":"fs","op":"rm","path":"/a","x":{}}})", nested(200000))),
            std::nullopt);
}

namespace {

using Listed = korvel_core::Expected<std::vector<FileInfo>, korvel_core::remote::error::Error>;

// What a listing read comes to: the entries, or the fault's text, with the
// lines it logged.
struct Outcome {
  // The entries or the fault, compared by value or by text.
  Listed listed;
  // Every logged message, of all levels, in order, so that piecewise and whole readings must log
  // identically.
  std::vector<std::string> logged;
};

// Renders an outcome as an entry count or the fault text, followed by its log lines, for failure
// output.
std::string describe(const Outcome& o) {
  std::string text = o.listed ? fmt::format("{} entries", o.listed->size()) : o.listed.error().to_string();
  for (const auto& line : o.logged) text += "\n  " + line;
  return text;
}

// Outcomes match only with identical log lines and the same success state. Then the entry lists
// must be equal, or the error texts must be.
bool same(const Outcome& a, const Outcome& b) {
  if (a.logged != b.logged || a.listed.has_value() != b.listed.has_value()) return false;
  return a.listed ? *a.listed == *b.listed : a.listed.error().to_string() == b.listed.error().to_string();
}

// Unlike messages(), keeps records of every level.
std::vector<std::string> logged(const korvel_core::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) out.push_back(r.message);
  return out;
}

// The reference reading: the whole body at once under "/t/".
Outcome whole(std::string_view body) {
  korvel_core::log::Capture capture;
  auto listed = read_listing(body, "/t/");
  return {std::move(listed), logged(capture)};
}

// `body` handed over in pieces that end at `cuts` (ascending), by a feed
// that gathers up to `held` bytes before it reads.
Outcome fed(std::string_view body, const std::vector<std::size_t>& cuts, std::size_t held) {
  korvel_core::log::Capture capture;
  quorvanta::ListingFeed feed("/t/", held);
  std::size_t at = 0;
  for (auto cut : cuts) {
    feed.feed(body.substr(at, cut - at));
    at = cut;
  }
  feed.feed(body.substr(at));
  auto listed = feed.finish();
  return {std::move(listed), logged(capture)};
}

}  // namespace

// An answer handed over in pieces reads as the whole answer does, wherever
// it is cut and whether it is gathered first or read as it comes: the same
// entries, the same skipped elements, the same description of a fault with
// its place in the text.
TEST(ListingFeed, PiecesCutAnywhereReadAsTheWhole) {
  // The bodies cover good forms, repeated and unusable names, multi-byte text, a partial
  // byte-order mark, and each kind of fault, so that fault columns and skip logs must survive any
  // cut.
  const std::string bodies[] = {
      R"({"status":"ok","results":[]})",
      R"(  ["ok", [["a","/t/a",3,1700000000000,"file"]]] )",
      R"({"results":[{"name":"b","type":"directory","metadata":{"can_create_file":false}},{"name":"a","size":5,"type":"file"},{"name":"a","type":"file"},{"name":"","type":"file"},42],"extra":{"x":[1]},"status":"ok"})",
      "{\"status\":\"ok\",\"results\":[{\"name\":\"\\u00e9t\\u00e9 \xc3\xa9\",\"type\":\"file\"}]}",
      "",
      "\xEF\xBB\xBF{\"status\":\"ok\",\"results\":[]}",
      "\xEF\xBB",
      "<html><body>Bad gateway</body></html>",
      R"({"status":"ok","results":[]} x)",
      R"({"status":"ok","results":[{"name":"a","type":"file"},{"name":"b")",
      "{\"status\":\"ok\",\"results\":[{\"name\":\"a\x01\",\"type\":\"file\"}]}",
      "{\"status\":\"ok\",\"results\":[{\"name\":\"a\xff\",\"type\":\"file\"}]}",
      R"({"status":"ok","results":[{"name":"\ud800","type":"file"}]})",
      "{\"status\":\"ok\",\n\"results\":[{\"name\":\"a\",\"size\":01}]}",
      R"({"status":"ok","results":[],"status":"ok"})",
      R"({"status":"denied","results":[]})",
      R"({"status":"ok","results":null})",
      fmt::format(R"({{"status":"ok","results":[{}{}]}})", std::string(200, '['), std::string(200, ']')),
  };
  for (const auto& body : bodies) {
    const Outcome expected = whole(body);
    // Runs with nothing gathered and with the default amount, so both the immediate and the
    // gathering paths are compared.
    for (const std::size_t held : {std::size_t{0}, quorvanta::ListingFeed::default_held}) {
      // Cuts run from 0 to the full size inclusive, so empty first and last pieces are also tried.
      for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const Outcome got = fed(body, {cut}, held);
        EXPECT_TRUE(same(got, expected)) << body << "\ncut at " << cut << ", held " << held << ":\n"
                                         << describe(got) << "\nwhole:\n"
                                         << describe(expected);
      }
      // Cuts at 1 through size − 1 give one-byte pieces. An empty body gets no cuts and a single
      // empty piece.
      std::vector<std::size_t> every_byte;
      for (std::size_t at = 1; at < body.size(); ++at) every_byte.push_back(at);
      const Outcome bytes = fed(body, every_byte, held);
      EXPECT_TRUE(same(bytes, expected)) << body << "\nbyte by byte, held " << held << ":\n"
                                         << describe(bytes) << "\nwhole:\n"
                                         << describe(expected);
    }
  }
}

// A large answer is read as it comes, in the pieces the network gives; a
// fault early in it ends the reading there, and the rest is taken without
// being read.
TEST(ListingFeed, LargeAnswersReadInPieces) {
  // 20000 entries, of which every tenth (i % 10 == 0) is a directory, make a body well over four
  // times the default gathering size.
  std::string entries;
  for (int i = 0; i < 20000; ++i) {
    entries += fmt::format(R"({}{{"name":"file-{:06}.txt","path":"/t/file-{:06}.txt","size":{},"time":{},"type":"{}"}})",
                           i ? "," : "", i, i, i * 7, 1700000000000 + i, i % 10 ? "file" : "directory");
  }
  const std::string good = fmt::format(R"({{"status":"ok","results":[{}]}})", entries);
  // early_fault has an unquoted value in its first entry, and late_fault has a stray comma after
  // the envelope. So one fails near the start and the other only at the end.
  const std::string early_fault = fmt::format(R"({{"status":"ok","results":[{{"name":x}},{}]}})", entries);
  const std::string late_fault = fmt::format(R"({{"status":"ok","results":[{}]}},)", entries);
  // Guards that the body really exceeds the gathering size, so the feed must read before it has
  // everything.
  ASSERT_GT(good.size(), 4 * quorvanta::ListingFeed::default_held);
  for (const auto* body : {&good, &early_fault, &late_fault}) {
    const Outcome expected = whole(*body);
    // Piece sizes below, near and above the gathering size.
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{64 * 1024}, std::size_t{256 * 1024}}) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = piece; at < body->size(); at += piece) cuts.push_back(at);
      const Outcome got = fed(*body, cuts, quorvanta::ListingFeed::default_held);
      EXPECT_TRUE(same(got, expected)) << "pieces of " << piece << ":\n" << describe(got) << "\nwhole:\n"
                                       << describe(expected);
    }
  }
  // The good body reads fully, with all 20000 entries.
  ASSERT_TRUE(whole(good).listed);
  EXPECT_EQ(whole(good).listed->size(), 20000u);
}

// An answer cut short reads as the same bytes whole do, and a feed dropped
// before the answer is complete (the transfer failed) ends its reading
// instead of waiting for the rest.
TEST(ListingFeed, UnfinishedAnswers) {
  std::string entries;
  // 5000 small entries, so half the body breaks off in the middle of the results.
  for (int i = 0; i < 5000; ++i) entries += fmt::format(R"({}{{"name":"f{}","type":"file"}})", i ? "," : "", i);
  const std::string body = fmt::format(R"({{"status":"ok","results":[{}]}})", entries);
  for (const std::size_t held : {std::size_t{0}, std::size_t{1000}}) {
    // Sends nothing, one byte, half, or all but the last byte; every such prefix fails as a whole
    // read.
    for (const std::size_t sent : {std::size_t{0}, std::size_t{1}, body.size() / 2, body.size() - 1}) {
      const auto part = std::string_view(body).substr(0, sent);
      const Outcome expected = whole(part);
      ASSERT_FALSE(expected.listed);
      const Outcome got = fed(part, {}, held);
      EXPECT_TRUE(same(got, expected)) << sent << " bytes, held " << held << ":\n" << describe(got);
      // This feed goes out of scope without finish(); the test only needs its destruction to
      // return.
      quorvanta::ListingFeed dropped("/t/", held);
      dropped.feed(part);
    }
  }
}
