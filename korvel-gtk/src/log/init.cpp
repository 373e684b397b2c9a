#include "korvel_gtk/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "korvel_core/private_file.hpp"
#include "korvel_gtk/log/filter.hpp"
#include "korvel_gtk/log/line.hpp"
#include "korvel_gtk/log/tee.hpp"

namespace korvel_gtk::log {
namespace {

namespace fs = std::filesystem;

// One lock for the whole process around each line's write, so lines from
// different threads never interleave on either output.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void rotate(const fs::path& dir) {
  const auto current = dir / "korvel.log";
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= rotate_above) return;
  const auto previous = dir / "korvel.log.1";
  ::unlink(previous.c_str());
  ::rename(current.c_str(), previous.c_str());
}

korvel_core::Expected<void, korvel_core::IoError> init(const fs::path& dir) {
  rotate(dir);
  // The generation before may come from a version that left it readable.
  korvel_core::make_private(dir / "korvel.log.1");
  const auto file = dir / "korvel.log";
  const int fd = korvel_core::open_private(file, O_WRONLY | O_APPEND);
  if (fd < 0) return korvel_core::unexpected(korvel_core::IoError::os(errno));

  const char* text = std::getenv(filter_variable);
  auto filter = Filter::parse(text ? std::string_view(text) : default_filter);
  korvel_core::log::set_filter(
      [filter = std::move(filter)](korvel_core::log::Level level, std::string_view target) {
        return filter.allows(level, target);
      });
  korvel_core::log::set_sink([tee = Tee(fd)](const korvel_core::log::Record& record) {
    const auto line = format_line(record, std::chrono::system_clock::now());
    std::lock_guard lock(write_mutex());
    tee.write(line);
  });
  return {};
}

void flush() { std::lock_guard lock(write_mutex()); }

}  // namespace korvel_gtk::log
