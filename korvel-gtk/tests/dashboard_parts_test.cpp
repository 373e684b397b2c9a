// The dashboard's parts that need no display: row order, row texts and their
// markup, placement next to the status icon, the tint colour, and the two
// transfer pictures.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel_core/activity.hpp"
#include "korvel_gtk/gui/dashboard/placement.hpp"
#include "korvel_gtk/gui/dashboard/rows.hpp"
#include "korvel_gtk/gui/dashboard/tint.hpp"
#include "korvel_gtk/gui/dashboard/transfer_icon.hpp"

namespace {

namespace activity = korvel_core::activity;
namespace dashboard = korvel_gtk::gui::dashboard;
using activity::Transfer;
using activity::TransferState;

// Builds a transfer whose path comes from its id, so id 6 gets "/f6"; direction, mode and the
// three sizes stay at whatever a default Transfer holds.
Transfer transfer(std::uint64_t id, TransferState state) {
  Transfer t;
  t.id = id;
  t.path = "/f" + std::to_string(id);
  t.state = std::move(state);
  return t;
}

TEST(DashboardRows, FailedThenRunningThenDoneKeepingNewestFirst) {
  const TransferState done = TransferState::Done{};
  const TransferState running = TransferState::Running{};
  const TransferState failed = TransferState::Failed{"x"};
  // Newest first, as a snapshot has them.
  const std::vector<Transfer> snapshot = {transfer(6, done), transfer(5, running), transfer(4, failed),
                                          transfer(3, done), transfer(2, failed),  transfer(1, running)};
  std::vector<std::uint64_t> ids;
  for (const auto& t : dashboard::in_row_order(snapshot)) ids.push_back(t.id);
  // The states are grouped in the order failed, running, done, and each group keeps the snapshot's
  // newest-first order. Failed are 4 and 2, running are 5 and 1, and done are 6 and 3, which gives
  // 4, 2, 5, 1, 6, 3.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 2, 5, 1, 6, 3}));
}

TEST(DashboardRows, LineOfEachKindOfTransfer) {
  struct Case {
    const char* name;
    std::uint8_t direction;
    std::uint8_t mode;
    TransferState state;
    std::uint64_t total, wire, done;
    std::string line;
  };
  const TransferState running = TransferState::Running{};
  const TransferState done = TransferState::Done{};
  // Sizes use 1000-based units with one decimal below a megabyte step: 1000 bytes reads "1.0KB"
  // and 2'000'000 reads "2.0MB". Bytes under 1000 stay whole, as in "512B". A running whole-file
  // transfer shows "done / total" once done is above zero, and only the total before that. A delta
  // transfer shows "Δwire of total", whether running or finished. A finished whole-file transfer
  // shows its total alone. A failed one shows only its error text.
  const Case cases[] = {
      {"running, nothing done yet", activity::upload, activity::whole_file, running, 1500, 0, 0,
       "Uploading · 1.5KB"},
      {"running with progress", activity::upload, activity::whole_file, running, 1500, 512, 512,
       "Uploading · 512B / 1.5KB"},
      {"running download", activity::download, activity::whole_file, running, 2'000'000, 1000, 1000,
       "Downloading · 1.0KB / 2.0MB"},
      {"finished delta download", activity::download, activity::delta, done, 5'000'000, 1200, 5'000'000,
       "Downloaded · Δ1.2KB of 5.0MB"},
      {"running delta: wire bytes, not progress", activity::upload, activity::delta, running, 3000, 100, 2000,
       "Uploading · Δ100B of 3.0KB"},
      {"finished upload shows its total only", activity::upload, activity::whole_file, done, 999, 999, 999,
       "Uploaded · 999B"},
      {"finished download", activity::download, activity::whole_file, done, 0, 0, 0, "Downloaded · 0B"},
      {"failed keeps no size", activity::download, activity::whole_file, TransferState::Failed{"disk full"},
       5000, 100, 100, "Failed · disk full"},
      {"failed delta", activity::upload, activity::delta, TransferState::Failed{"server said no"}, 5000, 10,
       10, "Failed · server said no"},
  };
  // Only the fields that row_line reads are set here; id and path keep their defaults.
  for (const auto& c : cases) {
    Transfer t;
    t.direction = c.direction;
    t.mode = c.mode;
    t.state = c.state;
    t.total = c.total;
    t.wire = c.wire;
    t.done = c.done;
    EXPECT_EQ(dashboard::row_line(t), c.line) << c.name;
  }
}

// Only leading slashes go, so a trailing one stays ("///a/b/" becomes "a/b/"), and both "/" and ""
// end up empty.
TEST(DashboardRows, ShownPathDropsEveryLeadingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.txt", "a/b.txt"}, {"///a/b/", "a/b/"}, {"a/b", "a/b"}, {"/", ""}, {"", ""}};
  for (const auto& [path, shown] : cases) EXPECT_EQ(dashboard::shown_path(path), shown) << path;
}

// What a label shows for `markup`: Pango's own parse, so escaping mistakes
// show as refused markup or changed text.
std::optional<std::string> rendered(const std::string& markup) {
  char* text = nullptr;
  GError* error = nullptr;
  // With no accelerator marker and no attribute list, Pango fills only the plain text. A refusal
  // sets the error, which is freed here. The nullopt that comes back then matches no expected
  // string, so the EXPECT fails.
  if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, &error)) {
    g_error_free(error);
    return std::nullopt;
  }
  // The parsed text is owned by the caller, so it is copied before g_free.
  std::string out = text;
  g_free(text);
  return out;
}

TEST(DashboardRows, NameMarkup) {
  // The exact form: a foreground span around a tt element, the shown path without its leading
  // slash, and & escaped as &amp;.
  EXPECT_EQ(dashboard::name_markup("/a&b/c.txt", "#1a2b3c"),
            "<span foreground=\"#1a2b3c\"><tt>a&amp;b/c.txt</tt></span>");

  // Each pair maps a path to the text Pango yields from name_markup. Text that looks like markup
  // must come back literally. The two invalid bytes must each come back as one U+FFFD.
  const std::pair<std::string, std::string> shown[] = {
      {"/a&b/c.txt", "a&b/c.txt"},
      {"//x<y>/z.txt", "x<y>/z.txt"},
      {"/\"quoted\" and 'single'", "\"quoted\" and 'single'"},
      {"/<span foreground=\"red\">x</span>", "<span foreground=\"red\">x</span>"},
      {"/ünïcödé/日本.txt", "ünïcödé/日本.txt"},
      {"/bad\xff\xfe.txt", "bad\uFFFD\uFFFD.txt"},
      {"/", ""},
  };
  for (const auto& [path, text] : shown) {
    EXPECT_EQ(rendered(dashboard::name_markup(path, "#000000")), text) << path;
  }
}

TEST(DashboardRows, LineMarkup) {
  // The whole line sits inside a single span, and the small monospace dimmed styling is fixed here
  // character for character.
  EXPECT_EQ(dashboard::line_markup("Uploading · 1.5KB"),
            "<span font_family=\"monospace\" size=\"small\" alpha=\"65%\">Uploading · 1.5KB</span>");
  // Error texts come from servers and the system: anything may be in them.
  for (const std::string line :
       {"Failed · <html><body>502 Bad Gateway", "Failed · a & b", "Failed · </span>"}) {
    EXPECT_EQ(rendered(dashboard::line_markup(line)), line);
  }
}

TEST(DashboardPlacement, CentredOnTheIconInsideTheScreen) {
  struct Case {
    int x, width;
    std::optional<int> screen;
    int left;
  };
  // The left edge is x minus half the width, kept at least 8 and at most screen − 8 − width. For
  // example, 1900 − 190 = 1710 is cut to 1920 − 8 − 380 = 1532. When the screen is 300 wide, that
  // upper limit is −88, and the result is still 8, so the left margin is applied last. With no
  // screen there is no upper limit.
  const Case cases[] = {
      {1900, 380, 1920, 1532},          // would overhang the right edge
      {100, 380, 1920, 8},              // would overhang the left edge
      {960, 380, 1920, 770},            // centred
      {1000, 381, 1920, 810},           // half of an odd width rounds toward zero
      {200, 380, 300, 8},               // a screen narrower than the window: the left margin wins
      {5000, 380, std::nullopt, 4810},  // no screen: no right-hand limit
      {-500, 380, std::nullopt, 8},
      {1532 + 190, 380, 1920, 1532},  // exactly at the right limit
      {8 + 190, 380, 1920, 8},        // exactly at the left limit
  };
  for (const auto& c : cases) {
    // value_or(-1) only labels the failure message.
    EXPECT_EQ(dashboard::left_edge(c.x, c.width, c.screen), c.left)
        << "x " << c.x << " width " << c.width << " screen " << c.screen.value_or(-1);
  }
}

TEST(DashboardTint, PushesTheTextColourAwayFromTheBase) {
  struct Case {
    const char* name;
    dashboard::Rgb foreground, base;
    std::string tint;
  };
  // Each channel is moved further from the base by an amount that grows with its difference, then
  // clamped to [0, 1], scaled by 255, truncated and written as lower-case hex. Equal channels do
  // not move: 0.5 × 255 = 127.5 truncates to 0x7f, and green 0.4 on 0.4 gives 102 = 0x66.
  const Case cases[] = {
      {"dark text on white clamps at black", {0.18, 0.20, 0.21}, {1, 1, 1}, "#000000"},
      {"light text on dark clamps at white", {0.93, 0.93, 0.93}, {0.16, 0.16, 0.16}, "#ffffff"},
      {"equal colours stay, truncated", {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, "#7f7f7f"},
      {"each channel on its own, red first, lower case", {0.6, 0.4, 0.2}, {0.4, 0.4, 0.4}, "#aa6621"},
      {"a channel can clamp alone", {0.9, 0.2, 0.5}, {0.2, 0.9, 0.5}, "#ff007f"},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboard::tint_colour(c.foreground, c.base), c.tint) << c.name;
}

TEST(DashboardTransferIcon, DrawingsTakeTheTint) {
  for (std::uint8_t direction : {activity::upload, activity::download}) {
    const std::string svg = dashboard::transfer_svg(direction, "#ab12cd");
    // A fixed "black" anywhere in the drawing would mean some part ignores the tint.
    EXPECT_EQ(svg.find("black"), std::string::npos) << svg;
    EXPECT_NE(svg.find("viewBox=\"0 0 16.79 20.95\""), std::string::npos) << svg;
    std::size_t tinted = 0;
    // Each search starts one past the last match, so every occurrence of the tinted fill is
    // counted once.
    for (auto at = svg.find("fill=\"#ab12cd\""); at != std::string::npos;
         at = svg.find("fill=\"#ab12cd\"", at + 1)) {
      ++tinted;
    }
    EXPECT_EQ(tinted, 2u) << svg;  // the page and the arrow
  }
  // Even with the same tint, the two directions must give different drawings.
  EXPECT_NE(dashboard::transfer_svg(activity::upload, "#000000"),
            dashboard::transfer_svg(activity::download, "#000000"));
}

// Holds one pixbuf reference and drops it on destruction; a null pixbuf is allowed. pixel()
// assumes four bytes per pixel with alpha last, which the test checks through has_alpha before
// reading.
struct Picture {
  GdkPixbuf* pixbuf;
  ~Picture() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  int alpha(int x, int y) const { return pixel(x, y)[3]; }
  const guchar* pixel(int x, int y) const {
    return gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * 4;
  }
  // Covered pixels of row `y` inside the page's outline.
  int inked(int y) const {
    int n = 0;
    // Columns 4 to 14, eleven pixels, count as inked when their alpha is above 128.
    for (int x = 4; x < 15; ++x) n += alpha(x, y) > 128;
    return n;
  }
};

TEST(DashboardTransferIcon, PicturesAreTintedWithTheArrowTheRightWay) {
  Picture up{dashboard::transfer_icon(activity::upload, "#e01020")};
  Picture down{dashboard::transfer_icon(activity::download, "#e01020")};
  for (const Picture* p : {&up, &down}) {
    ASSERT_NE(p->pixbuf, nullptr);
    // The picture must be 19 × 24, which is 456 pixels in all.
    ASSERT_EQ(gdk_pixbuf_get_width(p->pixbuf), 19);
    ASSERT_EQ(gdk_pixbuf_get_height(p->pixbuf), 24);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(p->pixbuf));
    int covered = 0;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 19; ++x) {
        // Only nearly opaque pixels are colour-checked, so antialiased edges, blended toward
        // transparency, are skipped.
        if (p->alpha(x, y) < 200) continue;
        ++covered;
        const guchar* px = p->pixel(x, y);
        // Each channel may be off by up to 3 from 0xe0, 0x10, 0x20, which allows for rounding
        // during rasterisation.
        EXPECT_NEAR(px[0], 0xe0, 3) << x << "," << y;
        EXPECT_NEAR(px[1], 0x10, 3) << x << "," << y;
        EXPECT_NEAR(px[2], 0x20, 3) << x << "," << y;
      }
    }
    EXPECT_GT(covered, 60);        // an outline and an arrow, not a speck
    EXPECT_LT(covered, 300);       // nor a filled block
    EXPECT_EQ(p->alpha(9, 5), 0);  // the page is hollow above the arrow
  }
  // The arrow's head is its widest part: near the top going up, near the
  // bottom going down.
  EXPECT_GT(up.inked(12), up.inked(16) + 2);
  // This mirrors the upload check: downward, row 16 must be wider than row 12 by more than 2 inked
  // pixels.
  EXPECT_LT(down.inked(12) + 2, down.inked(16));
}

}  // namespace
