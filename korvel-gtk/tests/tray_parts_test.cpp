// Small parts of the tray: where a window opened from the legacy icon goes,
// which GLib log records are kept quiet, and the states' names and titles.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "korvel_gtk/gui/log_writer.hpp"
#include "korvel_gtk/gui/placement.hpp"
#include "korvel_gtk/gui/tray_state.hpp"

namespace {

using korvel_gtk::gui::Hint;
using korvel_gtk::gui::placement_hint;

TEST(PlacementHint, UnderAnIconAboveTheMiddleAboveOneBelowIt) {
  struct Case {
    int x, y, width, height, screen;
    Hint hint;
  };
  const Case cases[] = {
      {0, 1040, 24, 24, 1080, {12, 584}},  // bottom panel
      {0, 560, 24, 24, 1080, {12, 104}},   // just below the middle
      {0, 400, 24, 24, 768, {12, 8}},      // lower half, too high for the window above it
      {0, 0, 24, 24, 768, {12, 32}},       // top panel
      {100, 0, 24, 24, 768, {112, 32}},
      {100, 384, 25, 24, 768, {112, 416}},  // the middle itself counts as the upper half
  };
  for (const auto& c : cases)
    EXPECT_EQ(placement_hint(c.x, c.y, c.width, c.height, c.screen), c.hint) << c.x << "," << c.y;
}

TEST(GlibLogWriter, SilencesTheIndicatorLibraryAndThawWarningsOnly) {
  struct Case {
    const char* domain;  // null: no such field
    const char* message;
    bool silenced;
  };
  const Case cases[] = {
      {"libayatana-appindicator", "anything", true},
      {"Gtk", "gtk_widget_thaw_toplevel_updates: assertion failed", true},
      {nullptr, "thaw_toplevel_updates", true},
      {"Gtk", "something else", false},
      {"libayatana-appindicator-extra", "anything", false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    std::vector<GLogField> fields;
    fields.push_back({"PRIORITY", "4", -1});
    if (c.domain) fields.push_back({"GLIB_DOMAIN", c.domain, -1});
    if (c.message) fields.push_back({"MESSAGE", c.message, -1});
    EXPECT_EQ(korvel_gtk::gui::silenced(fields.data(), fields.size()), c.silenced)
        << (c.domain ? c.domain : "-") << " " << (c.message ? c.message : "-");
  }
  // Only the first field of a name counts.
  const GLogField twice[] = {{"GLIB_DOMAIN", "Gtk", -1}, {"GLIB_DOMAIN", "libayatana-appindicator", -1}};
  EXPECT_FALSE(korvel_gtk::gui::silenced(twice, 2));
}

TEST(TrayStates, EachHasItsOwnIconAndTitle) {
  std::set<std::string> names, titles;
  for (auto state : korvel_gtk::gui::all_states) {
    names.emplace(korvel_gtk::gui::icon_name(state));
    titles.emplace(korvel_gtk::gui::title(state));
  }
  EXPECT_EQ(names, (std::set<std::string>{"icon-base", "icon-ok", "icon-sync", "icon-error"}));
  EXPECT_EQ(titles, (std::set<std::string>{"Quorvanta \u2014 not signed in", "Quorvanta", "Quorvanta \u2014 syncing",
                                           "Quorvanta \u2014 sync error"}));
}

}  // namespace
