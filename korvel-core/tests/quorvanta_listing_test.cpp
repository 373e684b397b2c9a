#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/quorvanta/listing.hpp"
#include "korvel_core/remote/quorvanta/watch_message.hpp"

using namespace korvel_core::remote;
using korvel_core::remote::file::FileInfo;
using korvel_core::remote::quorvanta::Entry;
using korvel_core::remote::quorvanta::unwrap_results;
using korvel_core::remote::quorvanta::WatchMessage;

namespace {

std::string body_with(std::string_view entry) {
  return fmt::format(R"({{"status":"ok","results":[{}]}})", entry);
}

FileInfo only_info(std::string_view entry) {
  auto entries = unwrap_results(body_with(entry));
  EXPECT_TRUE(entries.has_value()) << entry << " -> " << entries.error().to_string();
  if (!entries || entries->size() != 1) return {};
  return std::move(entries->front()).info();
}

// The error text of a body that must fail.
std::string failure(std::string_view body) {
  auto entries = unwrap_results(body);
  if (entries) return "<accepted>";
  EXPECT_TRUE(entries.error().is<error::Api>());
  return entries.error().to_string();
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(Listing, EnvelopeFaults) {
  struct Case {
    const char* body;
    const char* prefix;
  };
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
  };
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

TEST(Listing, EntryFaultsFailTheWholeListing) {
  const char* bad[] = {
      R"({"path":"/a","type":"file"})",                            // no name
      R"({"name":"a","size":1})",                                  // no type
      R"({"name":null,"type":"file"})",                            //
      R"({"name":"a","type":"file","size":"1"})",                  // string for an integer
      R"({"name":"a","type":"file","size":1.0})",                  // fraction
      R"({"name":"a","type":"file","size":1e3})",                  // exponent
      R"({"name":"a","type":"file","time":9223372036854775808})",  // past the signed 64-bit range
      R"({"name":"a","type":"file","time":-9223372036854775809})",
      R"({"name":"a","type":"file","size":null})",
      R"({"name":"a","type":"file","path":null})",
      R"({"name":"a","type":"file","metadata":null})",
      R"({"name":"a","type":"file","metadata":{"can_read":"yes"}})",
      R"({"name":"a","type":"file","metadata":[true,true,true,true,true,true,true,true]})",
      R"(["a","/a",1,2])",                 // positional, type missing
      R"(["a","/a",1,2,"file",{},null])",  // surplus element
      R"("a")",
      R"(null)",
  };
  for (const char* entry : bad) {
    // A good entry before the faulty one is not returned on its own.
    const auto body = fmt::format(R"({{"status":"ok","results":[{{"name":"ok","type":"file"}},{}]}})", entry);
    const auto text = failure(body);
    EXPECT_TRUE(starts_with(text, "api error: invalid results: ")) << entry << " -> " << text;
  }
}

TEST(Listing, EntryValuesAndDefaults) {
  using namespace std::chrono;
  const auto epoch = system_clock::time_point();

  FileInfo plain = only_info(R"({"name":"a.txt","type":"file","unknown":[1,{"x":null}]})");
  EXPECT_EQ(plain.name, "a.txt");
  EXPECT_EQ(plain.size, 0u);
  EXPECT_EQ(plain.mtime, std::nullopt);
  EXPECT_FALSE(plain.is_dir);
  EXPECT_TRUE(plain.can_read && plain.can_write && plain.can_rename && plain.can_move && plain.can_delete);

  EXPECT_EQ(only_info(R"({"name":"a","type":"file","size":-1})").size, std::nullopt);
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","size":9223372036854775807})").size, 9223372036854775807u);
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","time":0})").mtime, std::nullopt);
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","time":-5})").mtime, std::nullopt);
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","time":1700000000123})").mtime,
            epoch + seconds(1'700'000'000) + nanoseconds(123'000'000));
  // Too far ahead for the clock: no time rather than a wrapped one.
  EXPECT_EQ(only_info(R"({"name":"a","type":"file","time":9223372036854775807})").mtime, std::nullopt);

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
  EXPECT_TRUE(only_info(R"(["p","",0,0,"directory"])").is_dir);

  // Inside "results" a repeated key is not a fault: the later one wins.
  EXPECT_EQ(only_info(R"({"name":"first","type":"file","name":"second"})").name, "second");
}

TEST(Listing, Permissions) {
  struct Case {
    const char* type;
    const char* meta;
    bool can_write;
  };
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
  const auto info = only_info(
      R"({"name":"x","type":"file","metadata":{"can_read":false,"can_rename":false,"can_move":true,"can_delete":false,"other":"x"}})");
  EXPECT_FALSE(info.can_read);
  EXPECT_FALSE(info.can_rename);
  EXPECT_TRUE(info.can_move);
  EXPECT_FALSE(info.can_delete);
}

TEST(Listing, KeepsServerOrder) {
  auto entries = unwrap_results(
      R"({"status":"ok","results":[{"name":"b","type":"file"},{"name":"a","type":"directory"},{"name":"c","type":"file"}]})");
  ASSERT_TRUE(entries);
  auto infos = quorvanta::infos(std::move(entries).value(), "/docs/");
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].name, "b");
  EXPECT_EQ(infos[1].name, "a");
  EXPECT_EQ(infos[2].name, "c");
}

TEST(Listing, UnusableNamesNeverReachTheMount) {
  using namespace std::string_literals;
  korvel_core::log::Capture capture;
  auto entries = unwrap_results(
      R"({"status":"ok","results":[
        {"name":"","type":"file"},{"name":".","type":"directory"},{"name":"..","type":"directory"},
        {"name":"../../etc","type":"file"},{"name":"a/b","type":"file"},{"name":"nul\u0000x","type":"file"},
        {"name":"good","type":"file"},{"name":"...","type":"file"},{"name":".hidden","type":"file"}]})");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 9u);
  auto infos = quorvanta::infos(std::move(entries).value(), "/shared/");
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].name, "good");
  EXPECT_EQ(infos[1].name, "...");
  EXPECT_EQ(infos[2].name, ".hidden");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 6u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, korvel_core::log::Level::Warn);
    EXPECT_NE(r.message.find("\"/shared/\""), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find('\0'), std::string::npos);
  }
  EXPECT_NE(records[5].message.find(R"("nul\u{0}x")"), std::string::npos) << records[5].message;

  EXPECT_FALSE(names::is_safe("x\0"s));
  EXPECT_TRUE(names::is_safe(" "));
}

TEST(WatchMessageRead, Cases) {
  struct Case {
    const char* text;
    std::optional<WatchMessage> message;
  };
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

TEST(Listing, DeepNestingFailsCleanly) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Deep enough to exhaust the stack of a recursive copy or comparison.
  const auto deep = failure(fmt::format(R"({{"status":"ok","results":[{}]}})", nested(200000)));
  EXPECT_TRUE(starts_with(deep, "api error: invalid json response: nesting deeper than 128 levels")) << deep;
  // Within the limit the entries are read, and this one is faulty.
  const auto shallow = failure(fmt::format(R"({{"status":"ok","results":[{}]}})", nested(100)));
  EXPECT_TRUE(starts_with(shallow, "api error: invalid results: ")) << shallow;
  // An ignored key nested that deep still makes a change message unreadable.
  EXPECT_EQ(quorvanta::read_watch_message(
                fmt::format(R"({{"kind":"fs","op":"rm","path":"/a","x":{}}})", nested(200000))),
            std::nullopt);
}
