/*
 * Installs, once per process, a GLib log writer that drops records from one log domain and any
 * message containing thaw_toplevel_updates; every other record goes to GLib's default writer.
 */
#include "korvel_gtk/gui/log_writer.hpp"

#include <cstring>
#include <mutex>
#include <string_view>

namespace korvel_gtk::gui {
namespace {

// The first field named `key` when its value is a string.
const char* field(const GLogField* fields, gsize count, const char* key) {
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, key) != 0) continue;
    // A field with length >= 0 holds raw bytes rather than a NUL-terminated string, so it is not
    // compared.
    if (fields[i].length >= 0 || !fields[i].value) return nullptr;  // not a NUL-terminated string
    return static_cast<const char*>(fields[i].value);
  }
  return nullptr;
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if (silenced(fields, count)) return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

bool silenced(const GLogField* fields, gsize count) {
  const char* domain = field(fields, count, "GLIB_DOMAIN");
  if (domain && std::string_view(domain) == "libayatana-appindicator") return true;
  const char* message = field(fields, count, "MESSAGE");
  return message && std::string_view(message).find("thaw_toplevel_updates") != std::string_view::npos;
}

void install_log_writer() {
  static std::once_flag once;
  // call_once makes repeated installs harmless.
  std::call_once(once, [] { g_log_set_writer_func(writer, nullptr, nullptr); });
}

}  // namespace korvel_gtk::gui
