#include "korvel_gtk/app/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace korvel_gtk::app {
namespace {

namespace fs = std::filesystem;

}  // namespace

fs::path default_data() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg) / "quorvanta";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".local/share" / "quorvanta";
  return fs::path(".") / "quorvanta";
}

korvel_core::Expected<void, Error> create_data_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  // "a/b/" names the same directory as "a/b"; its parent is "a".
  const fs::path target = dir.filename().empty() ? dir.parent_path() : dir;
  // Named as given, since that is what the user can find and fix.
  auto failed = [&](int code) {
    return korvel_core::unexpected(Error::text(dir.string() + ": " + Error::os(code).display()));
  };
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return failed(ec.value());
  }
  if (::mkdir(target.c_str(), 0700) == 0) return {};
  const int code = errno;
  struct stat st {};
  if (code != EEXIST || ::stat(target.c_str(), &st) != 0) return failed(code);
  if (S_ISDIR(st.st_mode)) return {};
  // Something that is not a folder is in the way.
  return failed(ENOTDIR);
}

}  // namespace korvel_gtk::app
