#include "korvel_gtk/gui/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "korvel_core/log.hpp"
#include "korvel_core/utf8.hpp"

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
  // Written beside the entry and renamed into place: a desktop session (or
  // anyone) reading the folder never finds a half-written entry, and a write
  // that fails (a full disk) leaves no truncated one that would count as on.
  const std::string text = entry(launch);
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    KLOG_WARN("autostart: cannot write {}: {}", file.string(), std::strerror(errno));
    return enabled(file);
  }
  int error = 0;
  for (std::size_t done = 0; done < text.size() && !error;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // Desktop entries are read by the session, not run: 0644 like any other.
  if (!error && ::fchmod(fd, 0644) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    KLOG_WARN("autostart: cannot write {}: {}", file.string(), std::strerror(error));
  }
  return enabled(file);
}

bool disable(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    KLOG_WARN("autostart: cannot remove {}: {}", file.string(), std::strerror(errno));
  return enabled(file);
}

}  // namespace korvel_gtk::gui::autostart
