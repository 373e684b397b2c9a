// The tray's state icons: the white redraw of the carried drawings, the
// files written at every start, and what the icons look like at panel size.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "korvel_gtk/gui/icons.hpp"
#include "korvel_gtk/gui/tray_state.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_gtk::gui::all_states;
using korvel_gtk::gui::TrayState;
using korvel_gtk::gui::icons::drawing;
using korvel_gtk::gui::icons::ensure_icons;
using korvel_gtk::gui::icons::svg_path;
using korvel_gtk::gui::icons::update_svg;
using korvel_test::read_file;

TEST(UpdateSvg, RewritesColoursAndWidthsAndNothingElse) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"style=\"stroke:#466372\"", "style=\"stroke:#ffffff\""},
      {"stroke:#FFF;", "stroke:#ffffff;"},
      {"fill:#466372;stroke:#abc", "fill:none;stroke:#ffffff"},
      {"fill:#FFFFFF fill:#fff fill:#ffffff", "fill:#FFFFFF fill:#fff fill:#ffffff"},
      {"fill:#ffff", "fill:none"},
      // Only six digits match: the rest of an eight-digit colour stays.
      {"fill:#ffffff80", "fill:#ffffff80"},
      {"fill:#12345678", "fill:none78"},
      // Too few digits, or a name: no colour of the form the redraw knows.
      {"fill:#ab stroke:red fill:red", "fill:#ab stroke:red fill:red"},
      {"stroke-width=\"49.4053\"", "stroke-width=\"29.643\""},
      {"stroke-width=\"2\"", "stroke-width=\"1.200\""},
      {"stroke-width=\"10\" stroke-width=\"64\"", "stroke-width=\"6.000\" stroke-width=\"38.400\""},
      {"stroke-width=\".\"", "stroke-width=\"0.000\""},
      {"stroke-width=\"1.2.3\"", "stroke-width=\"0.000\""},
      // A width in a style declaration is not an attribute.
      {"style=\"stroke-width:10\"", "style=\"stroke-width:10\""},
      {"<path d=\"M0 0\"/>", "<path d=\"M0 0\"/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_svg(c.in), c.out) << c.in;
}

TEST(StateIcons, EveryDrawingKeepsTheFormsTheRedrawRelies) {
  // Colours only as stroke or fill declarations, widths only as attributes:
  // after the redraw, no colour but white is left.
  const std::regex any_colour("#[0-9a-fA-F]{3,8}\\b");
  const std::regex white("^#(fff|ffffff)$", std::regex::icase);
  for (TrayState state : all_states) {
    const std::string svg(drawing(state));
    SCOPED_TRACE(std::string(korvel_gtk::gui::icon_name(state)));
    EXPECT_NE(svg.find("viewBox=\"0 0 512 512\""), std::string::npos);
    EXPECT_EQ(svg.find("stroke-width:"), std::string::npos);
    EXPECT_NE(svg.find("stroke-width=\""), std::string::npos);
    const std::string redrawn = update_svg(svg);
    for (std::sregex_iterator it(redrawn.begin(), redrawn.end(), any_colour), end; it != end; ++it)
      EXPECT_TRUE(std::regex_match(it->str(), white)) << it->str();
  }
}

TEST(StateIcons, AreWrittenAtEveryStartTheSameWay) {
  korvel_test::TempDir dir;
  const fs::path icons = dir.path() / "a" / "b" / "icons";
  ASSERT_TRUE(ensure_icons(icons));
  std::vector<std::string> first;
  for (TrayState state : all_states) {
    const fs::path file = svg_path(icons, state);
    ASSERT_TRUE(fs::exists(file));
    first.push_back(read_file(file));
    EXPECT_EQ(first.back(), update_svg(drawing(state)));
  }
  // A file changed by someone else is written over.
  korvel_test::write_file(svg_path(icons, TrayState::Ok), "spoilt");
  ASSERT_TRUE(ensure_icons(icons));
  for (std::size_t i = 0; i < std::size(all_states); ++i) EXPECT_EQ(read_file(svg_path(icons, all_states[i])), first[i]);
}

TEST(StateIcons, AFolderThatCannotBeMadeIsAnError) {
  korvel_test::TempDir dir;
  korvel_test::write_file(dir.path() / "icons", "a file");
  EXPECT_FALSE(ensure_icons(dir.path() / "icons"));
  EXPECT_FALSE(ensure_icons(dir.path() / "icons" / "below"));
}

TEST(StateIcons, PathsByState) {
  EXPECT_EQ(svg_path("/data/icons", TrayState::Error), "/data/icons/icon-error.svg");
  EXPECT_EQ(svg_path("/data/icons", TrayState::SignedOut), "/data/icons/icon-base.svg");
  EXPECT_EQ(svg_path("/data/\xff/icons", TrayState::Ok), "");
}

// Renders `file` at `size` pixels: how many pixels are drawn, and whether any
// of them has a colour (the redrawn icons are white line art).
struct Rendered {
  int drawn = 0;
  bool coloured = false;
};
Rendered render(const std::string& file, int size) {
  Rendered out;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file_at_size(file.c_str(), size, size, &error);
  EXPECT_TRUE(image) << (error ? error->message : "");
  g_clear_error(&error);
  if (!image) return out;
  EXPECT_EQ(gdk_pixbuf_get_width(image), size);
  const int n = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* px = gdk_pixbuf_get_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = px + y * stride + x * n;
      if (n == 4 && p[3] < 64) continue;
      ++out.drawn;
      if (p[0] < 200 || p[1] < 200 || p[2] < 200) out.coloured = true;
    }
  g_object_unref(image);
  return out;
}

TEST(StateIcons, RenderAsWhiteLinesAtPanelSizes) {
  korvel_test::TempDir dir;
  ASSERT_TRUE(ensure_icons(dir.path()));
  for (int size : {22, 48}) {
    int base = 0;
    for (TrayState state : all_states) {
      SCOPED_TRACE(std::string(korvel_gtk::gui::icon_name(state)) + " at " + std::to_string(size));
      const auto r = render(svg_path(dir.path(), state), size);
      EXPECT_FALSE(r.coloured);
      // Lines, not a blot: some of the square, far from all of it.
      EXPECT_GT(r.drawn, size * size / 10);
      EXPECT_LT(r.drawn, size * size / 2);
      if (state == TrayState::SignedOut) base = r.drawn;
      // Each state adds its badge to the cloud.
      else EXPECT_NE(r.drawn, base);
    }
  }
}

}  // namespace
