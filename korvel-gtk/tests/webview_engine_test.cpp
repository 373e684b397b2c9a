// Finding the web engine at run time: which libraries are tried in which
// order, and what a missing library or entry point is reported as.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "korvel_gtk/gui/webview.hpp"

namespace {

namespace webview = korvel_gtk::gui::webview;

// One table row: the libraries the fake opener finds, the names it must be asked for in order, and
// the engine library chosen or the error text.
struct Case {
  std::set<std::string> installed;
  std::vector<std::string> tried;
  std::string picked;  // the engine library used, or the error
};

TEST(WebEngine, LibrariesAreTriedNewestPairFirst) {
  const std::string e41 = "libwebkit2gtk-4.1.so.0", s3 = "libsoup-3.0.so.0";
  const std::string e40 = "libwebkit2gtk-4.0.so.37", s2 = "libsoup-2.4.so.1";
  // Each engine is tried before its matching soup, with 4.1 and soup 3 first, then 4.0 and soup
  // 2.4. A missing engine skips its soup. Row four: e41 is found but s3 is not, so e40 is tried,
  // is missing, and s2 is never asked for.
  const Case cases[] = {
      {{e41, s3, e40, s2}, {e41, s3}, e41},
      {{e41, e40, s2}, {e41, s3, e40, s2}, e40},
      {{s3, e40, s2}, {e41, e40, s2}, e40},
      {{e41, s2}, {e41, s3, e40}, "webkit2gtk is not installed"},
      {{e40}, {e41, e40, s2}, "webkit2gtk is not installed"},
      {{}, {e41, e40}, "webkit2gtk is not installed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    std::vector<std::string> names;  // keeps the fake handles' names alive
    // At most four opens happen per row, so no reallocation moves a stored name while an earlier
    // handle still points into it.
    names.reserve(8);
    auto opener = [&](const char* name) -> void* {
      tried.emplace_back(name);
      if (!c.installed.count(name)) return nullptr;
      names.emplace_back(name);
      // The fake handle is the name's own characters, so the checks below can read back which
      // library each handle came from.
      return names.back().data();
    };
    auto libs = webview::open_libraries(opener);
    EXPECT_EQ(tried, c.tried);
    if (libs) {
      EXPECT_EQ(static_cast<const char*>(libs->engine), c.picked);
      const std::string soup = static_cast<const char*>(libs->soup);
      EXPECT_EQ(soup, c.picked == e41 ? s3 : s2);
    } else {
      EXPECT_EQ(libs.error(), c.picked);
    }
  }
}

TEST(WebEngine, EveryEntryPointIsFoundInTheInstalledEngine) {
  auto libs = webview::open_libraries();
  if (!libs) GTEST_SKIP() << "no web engine here";
  auto engine = webview::lookup(*libs);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_NE(engine->web_context_new_ephemeral, nullptr);
  EXPECT_NE(engine->soup_cookie_free, nullptr);
}

TEST(WebEngine, TheFirstMissingEntryPointIsNamed) {
  auto libs = webview::open_libraries();
  if (!libs) GTEST_SKIP() << "no web engine here";
  void* libc = ::dlopen("libc.so.6", RTLD_NOW);
  ASSERT_NE(libc, nullptr);
  // libc has neither engine nor soup entry points. Pairing it with one real handle shows which
  // handle each symbol is looked up in, and which symbol is looked up first.
  auto no_engine = webview::lookup({libc, libs->soup});
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error(), "webkit2gtk: missing webkit_web_context_new_ephemeral");
  auto no_soup = webview::lookup({libs->engine, libc});
  ASSERT_FALSE(no_soup);
  EXPECT_EQ(no_soup.error(), "webkit2gtk: missing soup_cookie_get_name");
}

}  // namespace
