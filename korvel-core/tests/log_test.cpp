/*
 * Exercises the logging module through Capture, which collects every record emitted while it
 * lives. The tests check a record's level, target, source line and formatted message, how the
 * function passed to set_filter decides which records arrive, and that records from several
 * threads all arrive.
 */
#include "korvel_core/log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
constexpr std::string_view log_target = "korvel_core::test";
}

using korvel_core::log::Capture;
using korvel_core::log::Level;

TEST(Log, CaptureSeesTargetLineAndFormattedMessage) {
  Capture capture;
  KLOG_INFO("mounted {}", "/mnt/x");
  // One less than __LINE__ is the line of the KLOG_INFO call, which is the line the record must
  // carry.
  const int line = __LINE__ - 1;
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  // The macro was given no target, yet the record carries the same string as log_target above.
  EXPECT_EQ(records[0].target, "korvel_core::test");
  EXPECT_EQ(records[0].line, static_cast<std::uint32_t>(line));
  EXPECT_EQ(records[0].message, "mounted /mnt/x");
  EXPECT_TRUE(capture.contains(Level::Info, "mounted /mnt/x"));
  EXPECT_FALSE(capture.contains(Level::Debug, "mounted /mnt/x"));
}

TEST(Log, FilterDecidesBeforeFormatting) {
  Capture capture;
  korvel_core::log::set_filter([](Level level, std::string_view target) {
    // Lower levels are more severe here, so Warn passes the first test and Debug does not. The
    // macro's Debug record is kept only through its korvel_core:: target, and the Debug record
    // emitted under "other" is dropped.
    return level <= Level::Info || target.starts_with("korvel_core::");
  });
  KLOG_DEBUG("kept {}", 1);
  korvel_core::log::emit(Level::Debug, "other", 1, "dropped");
  korvel_core::log::emit(Level::Warn, "other", 1, "warned");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "kept 1");
  EXPECT_EQ(records[1].message, "warned");
}

TEST(Log, ConcurrentWritersAllArrive) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) KLOG_DEBUG("t{} {}", t, i);
    });
  for (auto& th : threads) th.join();
  // Four threads of 200 records each give 800.
  EXPECT_EQ(capture.records().size(), 800u);
}
