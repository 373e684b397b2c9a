#include "korvel_core/log.hpp"

#include <cstdio>
#include <memory>
#include <shared_mutex>

namespace korvel_core::log {
namespace {

// The sink is shared rather than copied: a record takes a reference under the
// lock and calls it outside, without copying the function on every line.
struct Config {
  std::shared_ptr<const Sink> sink;
  Filter filter;
};

void default_sink(const Record& r) {
  std::string line = fmt::format("{} {}:{} {}\n", level_name(r.level), r.target, r.line, r.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Records are written from FUSE threads, runtime workers and the tray thread
// alike; readers take the shared side so logging never serialises on the filter.
std::shared_mutex& config_mutex() {
  static std::shared_mutex m;
  return m;
}

Config& config() {
  static Config c{std::make_shared<const Sink>(default_sink), nullptr};
  return c;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_sink(Sink sink) {
  std::unique_lock lock(config_mutex());
  config().sink = std::make_shared<const Sink>(sink ? std::move(sink) : Sink(default_sink));
}

void set_filter(Filter filter) {
  std::unique_lock lock(config_mutex());
  config().filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(config_mutex());
  return !config().filter || config().filter(level, target);
}

void write(Level level, std::string_view target, std::uint32_t line, std::string message) {
  Record record{level, std::string(target), line, std::move(message)};
  std::shared_ptr<const Sink> sink;
  {
    std::shared_lock lock(config_mutex());
    sink = config().sink;
  }
  (*sink)(record);
}

Capture::Capture() {
  std::unique_lock lock(config_mutex());
  previous_sink_ = config().sink;
  previous_filter_ = config().filter;
  store_ = std::make_shared<Store>();
  config().sink = std::make_shared<const Sink>([store = store_](const Record& r) {
    std::lock_guard g(store->mutex);
    store->records.push_back(r);
  });
  config().filter = nullptr;
}

Capture::~Capture() {
  std::unique_lock lock(config_mutex());
  config().sink = previous_sink_;
  config().filter = previous_filter_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard g(store_->mutex);
  return store_->records;
}

bool Capture::contains(Level level, std::string_view message) const {
  std::lock_guard g(store_->mutex);
  for (const auto& r : store_->records)
    if (r.level == level && r.message == message) return true;
  return false;
}

}  // namespace korvel_core::log
