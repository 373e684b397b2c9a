// The two transfer drawings and their rendering in the dashboard's tint.
//
// Both are a page with a folded corner, drawn as a filled ring (even-odd),
// and a thick arrow: up for an upload, down for a download. Only filled
// shapes with fill="black", so one text replacement recolours them.

#include "korvel_gtk/gui/dashboard/transfer_icon.hpp"

#include <glib.h>

#include <string_view>

namespace korvel_gtk::gui::dashboard {

namespace {

constexpr std::string_view page =
    R"(<path fill="black" fill-rule="evenodd" d="M1.5 0H11.2L16.79 5.59V19.45A1.5 1.5 0 0 1 15.29 20.95H1.5)"
    R"(A1.5 1.5 0 0 1 0 19.45V1.5A1.5 1.5 0 0 1 1.5 0ZM1.4 1.4V19.55H15.39V6.7H10.1V1.4Z"/>)";

constexpr std::string_view up_arrow =
    R"(<path fill="black" d="M8.395 7.9L13.1 12.9H9.45V18H7.34V12.9H3.69Z"/>)";
constexpr std::string_view down_arrow =
    R"(<path fill="black" d="M8.395 18L13.1 13H9.45V7.9H7.34V13H3.69Z"/>)";

std::string drawing(std::string_view arrow) {
  std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16.79" height="20.95" viewBox="0 0 16.79 20.95">)";
  svg += page;
  svg += arrow;
  svg += "</svg>";
  return svg;
}

void set_size(GdkPixbufLoader* loader, int, int, gpointer) {
  gdk_pixbuf_loader_set_size(loader, transfer_icon_width, transfer_icon_height);
}

}  // namespace

std::string transfer_svg(std::uint8_t direction, std::string_view tint) {
  std::string svg = drawing(direction == 0 ? up_arrow : down_arrow);
  constexpr std::string_view black = R"(fill="black")";
  std::string tinted = "fill=\"" + std::string(tint) + "\"";
  for (auto at = svg.find(black); at != std::string::npos; at = svg.find(black, at + tinted.size())) {
    svg.replace(at, black.size(), tinted);
  }
  return svg;
}

GdkPixbuf* transfer_icon(std::uint8_t direction, std::string_view tint) {
  const std::string svg = transfer_svg(direction, tint);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(set_size), nullptr);
  // The drawings are fixed: a loader that refuses them is a broken build.
  if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr)) {
    g_error("valid transfer SVG");
  }
  if (!gdk_pixbuf_loader_close(loader, nullptr)) g_error("complete transfer SVG");
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  if (image) g_object_ref(image);
  g_object_unref(loader);
  return image;
}

}  // namespace korvel_gtk::gui::dashboard
