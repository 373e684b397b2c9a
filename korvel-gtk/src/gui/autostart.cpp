#include "korvel_gtk/gui/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "korvel_core/log.hpp"
#include "korvel_core/utf8.hpp"
#include "korvel_core/write_atomic.hpp"

namespace korvel_gtk::gui::autostart {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "korvel_gtk::gui::autostart";

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::string display(const fs::path& path) { return korvel_core::utf8::lossy(path.native()); }

// Relative paths would be read from wherever the desktop starts the entry.
std::string display_absolute(const fs::path& path) {
  std::error_code ec;
  auto full = fs::absolute(path, ec);
  return display(ec ? path : full.lexically_normal());
}

}  // namespace

std::optional<fs::path> folder() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config / "autostart";
  if (auto home = absolute_env("HOME")) return *home / ".config" / "autostart";
  return std::nullopt;
}

fs::path entry_path(const fs::path& folder) { return folder / "quorvanta.desktop"; }

std::string quote_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_exec(std::string_view command) {
  std::string out;
  for (char c : command) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Built by appending: GCC 12 reports a false -Wrestrict for a string literal
// prepended to a temporary string (`" x " + f()`) in optimised builds.
std::string entry(const Launch& launch) {
  std::string command = quote_argument(display(launch.program));
  if (launch.data) {
    command += " --data ";
    command += quote_argument(display_absolute(*launch.data));
  }
  command += ' ';
  command += quote_argument(display_absolute(launch.mount));
  std::string text = "[Desktop Entry]\nType=Application\nName=Quorvanta\nExec=";
  text += escape_exec(command);
  text += '\n';
  return text;
}

fs::path running_program() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

bool enabled(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::status(file, ec));
}

bool enable(const fs::path& file, const Launch& launch) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    KLOG_WARN("autostart: cannot create {}: {}", file.parent_path().string(), ec.message());
    return enabled(file);
  }
  // Written beside the entry and renamed into place: a desktop session
  // reading the folder never finds a half-written entry, and a write that
  // fails (a full disk) leaves the earlier entry, not a truncated one. What
  // a failure leaves beside it does not end in ".desktop": sessions skip it.
  if (auto written = korvel_core::write_atomic(file, entry(launch)); !written)
    KLOG_WARN("autostart: cannot write {}: {}", file.string(), written.error().message());
  return enabled(file);
}

bool disable(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    KLOG_WARN("autostart: cannot remove {}: {}", file.string(), std::strerror(errno));
  return enabled(file);
}

}  // namespace korvel_gtk::gui::autostart
