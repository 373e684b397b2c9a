// The dashboard's row order and row texts.

#include "korvel_gtk/gui/dashboard/rows.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <memory>
#include <variant>

namespace korvel_gtk::gui::dashboard {

namespace activity = korvel_core::activity;
using activity::Transfer;
using activity::TransferState;

namespace {

// Ranks a transfer for row order: a failed transfer gets 0, a running one 1, and any other 2.
int group(const Transfer& t) {
  if (std::holds_alternative<TransferState::Failed>(t.state.v)) return 0;
  if (t.state.running()) return 1;
  return 2;
}

// Deleter that lets a unique_ptr free GLib-allocated strings with g_free.
struct GFreeText {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeText>;

}  // namespace

// Sorts the copy it was given. stable_sort keeps the engine's order inside each group, so failed
// B, running A, failed C become B, C, A.
std::vector<Transfer> in_row_order(std::vector<Transfer> transfers) {
  std::stable_sort(transfers.begin(), transfers.end(),
                   [](const Transfer& a, const Transfer& b) { return group(a) < group(b); });
  return transfers;
}

// A failed transfer shows only its error. Otherwise the verb comes from running and direction. The
// detail is wire of total in delta mode, done / total while running with progress, and just the
// total in every other case.
std::string row_line(const Transfer& t) {
  if (const auto* failed = std::get_if<TransferState::Failed>(&t.state.v)) {
    return fmt::format("Failed · {}", failed->error);
  }
  const bool running = t.state.running();
  const bool up = t.direction == activity::upload;
  const char* verb = running ? (up ? "Uploading" : "Downloading") : (up ? "Uploaded" : "Downloaded");
  std::string detail;
  if (t.mode == activity::delta) {
    detail = fmt::format("Δ{} of {}", activity::fmt_compact(t.wire), activity::fmt_compact(t.total));
  } else if (running && t.done > 0) {
    detail = fmt::format("{} / {}", activity::fmt_compact(t.done), activity::fmt_compact(t.total));
  } else {
    detail = activity::fmt_compact(t.total);
  }
  return fmt::format("{} · {}", verb, detail);
}

// Strips every leading slash, so "/docs/a" gives "docs/a", and both "/" and "" give an empty
// string.
std::string shown_path(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string() : std::string(path.substr(first));
}

// Invalid UTF-8 is repaired first, because g_markup_escape_text needs valid UTF-8. The result can
// then sit inside Pango markup.
std::string escape_markup(std::string_view text) {
  GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  GText escaped(g_markup_escape_text(valid.get(), -1));
  return escaped.get();
}

// The path without its leading slashes, escaped, shown in the tint colour in a monospace face.
std::string name_markup(std::string_view path, std::string_view tint) {
  return fmt::format("<span foreground=\"{}\"><tt>{}</tt></span>", tint, escape_markup(shown_path(path)));
}

std::string line_markup(std::string_view line) {
  return fmt::format("<span font_family=\"monospace\" size=\"small\" alpha=\"65%\">{}</span>",
                     escape_markup(line));
}

}  // namespace korvel_gtk::gui::dashboard
