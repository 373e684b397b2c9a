/*
 * Turns each tray drawing into a white variant and writes one SVG per tray state into a folder.
 * update_svg makes two regex passes: strokes become white, white fills stay, other fills become
 * none, and then each stroke width is scaled by 0.6. ensure_icons creates the folder and stops at
 * the first file it cannot write. svg_path gives a state's file path, or an empty string when that
 * path is not valid UTF-8 or holds a NUL.
 */
#include "korvel_gtk/gui/icons.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <regex>

#include "korvel_core/utf8.hpp"
#include "korvel_gtk/gui/tray_state.hpp"

namespace korvel_gtk::gui::icons {
namespace {

namespace fs = std::filesystem;

const std::regex& paint() {
  // Greedy 3 to 6 hex digits, so a six-digit colour is taken whole.
  static const std::regex re("(stroke|fill):#([0-9a-fA-F]{3,6})");
  return re;
}

const std::regex& width() {
  // Captures only the digits after the opening quote. The closing quote stays in the text, so the
  // replacement writes no closing quote.
  static const std::regex re("stroke-width=\"([0-9.]+)");
  return re;
}

// Replaces every match of `re` in `text` by what `with` makes of it.
template <typename F>
std::string replace_each(const std::string& text, const std::regex& re, F with) {
  // Text between matches is copied unchanged, and each match is replaced by what `with` returns.
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += with(*it);
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The number as a 32-bit float; text that is not one whole number (a lone
// point, two points) counts as 0.
float parse_width(const std::string& text) {
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

korvel_core::Expected<void, std::error_code> write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out) {
    // A stream can fail without setting errno; EIO is reported then.
    const int e = errno ? errno : EIO;
    return korvel_core::unexpected(std::error_code(e, std::generic_category()));
  }
  return {};
}

}  // namespace

std::string update_svg(std::string_view svg) {
  const std::string painted = replace_each(std::string(svg), paint(), [](const std::smatch& m) -> std::string {
    // For example, "stroke:#2f6f8f" becomes "stroke:#ffffff", "fill:#FFF" is kept, and
    // "fill:#2e9e5b" becomes "fill:none".
    if (m[1] == "stroke") return "stroke:#ffffff";
    const auto digits = lower(m[2].str());
    if (digits == "fff" || digits == "ffffff") return m[0].str();
    return "fill:none";
  });
  return replace_each(painted, width(), [](const std::smatch& m) {
    // For example, stroke-width="64" becomes "38.400", and a width that does not parse becomes
    // "0.000".
    const float shrunk = parse_width(m[1].str()) * 0.6f;
    return fmt::format("stroke-width=\"{:.3f}", shrunk);
  });
}

korvel_core::Expected<void, std::error_code> ensure_icons(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return korvel_core::unexpected(ec);
  for (TrayState state : all_states) {
    // Cleared so that write_file sees only an errno set by this write.
    errno = 0;
    auto written = write_file(folder / (std::string(icon_name(state)) + ".svg"), update_svg(drawing(state)));
    if (!written) return written;
  }
  return {};
}

std::string svg_path(const fs::path& folder, TrayState state) {
  const std::string path = (folder / (std::string(icon_name(state)) + ".svg")).native();
  if (!korvel_core::utf8::valid(path) || path.find('\0') != std::string::npos) return {};
  return path;
}

}  // namespace korvel_gtk::gui::icons
