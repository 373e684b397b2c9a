#pragma once
// The logging facade every module writes through. A record carries its level,
// the module path of the code that logged it (its target), the source line and
// a message formatted with fmt. The filter and the sink are pluggable so the
// start-up code can install the line format, the log file and the environment
// filter, and tests can capture records.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_core::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::uint32_t line;  // 0 when unknown
  std::string message;
};

using Sink = std::function<void(const Record&)>;
using Filter = std::function<bool(Level, std::string_view target)>;

// Replace the output (default: one line per record on standard error).
void set_sink(Sink sink);
// Replace the filter (default: every record passes).
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::uint32_t line, std::string message);

template <typename... Args>
void emit(Level level, std::string_view target, std::uint32_t line, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, line, fmt::format(format, std::forward<Args>(args)...));
}

// Collects every record written while it lives (on any thread), restoring the
// previous sink and filter afterwards. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when some record at this level has a message equal to `message`.
  bool contains(Level level, std::string_view message) const;

 private:
  struct Store {
    std::mutex mutex;
    std::vector<Record> records;
  };
  // Shared with the installed sink, so a thread still writing a record after
  // the capture ended never touches freed memory.
  std::shared_ptr<Store> store_;
  std::shared_ptr<const Sink> previous_sink_;
  Filter previous_filter_;
};

}  // namespace korvel_core::log

// Each source file defines `log_target` (its module path) in an unnamed
// namespace; these macros add the level and the source line.
#define KORVEL_LOG(level, ...) ::korvel_core::log::emit(level, log_target, __LINE__, __VA_ARGS__)
#define KLOG_ERROR(...) KORVEL_LOG(::korvel_core::log::Level::Error, __VA_ARGS__)
#define KLOG_WARN(...) KORVEL_LOG(::korvel_core::log::Level::Warn, __VA_ARGS__)
#define KLOG_INFO(...) KORVEL_LOG(::korvel_core::log::Level::Info, __VA_ARGS__)
#define KLOG_DEBUG(...) KORVEL_LOG(::korvel_core::log::Level::Debug, __VA_ARGS__)
#define KLOG_TRACE(...) KORVEL_LOG(::korvel_core::log::Level::Trace, __VA_ARGS__)
