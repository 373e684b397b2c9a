// The level filter read from KORVEL_LOG (or the default).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel_gtk/log/filter.hpp"

namespace {

using korvel_core::log::Level;
using korvel_gtk::log::Filter;

// One question to the filter: is a record at this level from this target kept.
struct Case {
  Level level;
  const char* target;
  bool kept;
};

// Parses the text once, then tests every case against the same filter, naming the filter, level
// and target on failure.
void check(std::string_view text, const std::vector<Case>& cases) {
  const auto filter = Filter::parse(text);
  for (const auto& c : cases)
    EXPECT_EQ(filter.allows(c.level, c.target), c.kept)
        << "filter \"" << text << "\", level " << korvel_core::log::level_name(c.level) << ", target "
        << c.target;
}

TEST(LogFilter, Default) {
  check(korvel_gtk::log::default_filter, {
                                             {Level::Info, "korvel_gtk", true},
                                             {Level::Debug, "korvel_gtk", false},
                                             {Level::Debug, "korvel_core", true},
                                             {Level::Debug, "korvel_core::engine::fs", true},
                                             {Level::Trace, "korvel_core::engine::fs", false},
                                             {Level::Debug, "korvel_linux::wire", true},
                                             {Level::Debug, "korvel_corex", false},
                                             {Level::Error, "anything", true},
                                         });
}

TEST(LogFilter, Entries) {
  // A set variable replaces the default completely.
  check("warn", {{Level::Info, "korvel_core::engine", false},
                 {Level::Info, "korvel_gtk", false},
                 {Level::Warn, "korvel_linux::session", true}});
  // Levels are accepted in upper case. korvel_core::engine=TRACE also covers engine::fs, and other
  // targets fall back to the bare WARN.
  check("WARN,korvel_core::engine=TRACE", {{Level::Trace, "korvel_core::engine::fs", true},
                                           {Level::Trace, "korvel_core::engine", true},
                                           {Level::Info, "korvel_core::remote", false},
                                           {Level::Warn, "korvel_core::remote", true}});
  // A path alone keeps every level there and, without a bare level, nothing else.
  check("korvel_core", {{Level::Trace, "korvel_core::path", true}, {Level::Error, "korvel_gtk", false}});
  // off on a path drops even errors there, while other targets keep the bare info.
  check("info,korvel_linux=off", {{Level::Error, "korvel_linux::wire", false}, {Level::Info, "korvel_gtk", true}});
  check("off", {{Level::Error, "korvel_gtk", false}});
  // The longest covering path decides, whatever the order; of two alike the later.
  check("korvel_core::engine=error,korvel_core=trace", {{Level::Debug, "korvel_core::engine::fs", false},
                                                        {Level::Debug, "korvel_core::path", true}});
  // Two entries for the same path: the later warn wins, so info is dropped.
  check("korvel_core=debug,korvel_core=warn", {{Level::Info, "korvel_core::path", false}});
  // Blanks around entries, names and '=' are ignored. x has no path entry, so it gets the bare
  // info and its debug is dropped.
  check(" info , korvel_core = debug ", {{Level::Debug, "korvel_core", true}, {Level::Debug, "x", false}});
  // An empty level after '=' counts as a path alone, so every level passes.
  check("korvel_gtk=", {{Level::Trace, "korvel_gtk", true}});
}

TEST(LogFilter, UnusableEntriesAreSkipped) {
  // Each entry that is not a path=level or a level is skipped: an unknown level, an empty path, a
  // second '=' and a blank. Only the bare info remains, so "bogus" gets info but not debug.
  check("bogus=loud,=info,a=b=c, ,info", {{Level::Info, "bogus", true}, {Level::Debug, "bogus", false}});
  // Nothing usable at all: errors only.
  for (const char* text : {"", " , ", "x=loud"})
    check(text, {{Level::Error, "korvel_gtk", true}, {Level::Warn, "korvel_gtk", false}});
}

}  // namespace
