// korvel.log: rotation at start-up, what reaches the file and standard
// output, the filter variable, many writers at once, and a standard output
// that is gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvel_core/log.hpp"
#include "korvel_gtk/log.hpp"
#include "korvel_gtk/log/filter.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_core::log::Level;
using korvel_test::read_file;
using korvel_test::write_file;

// Equals the origin that the KLOG_ lines in this file are checked against, so it is the target
// those macros are expected to report.
constexpr std::string_view log_target = "korvel_gtk::log_test";

// Everything of a line before the message's opening quote.
const std::regex head_pattern(
    R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ level=(ERROR|WARN|INFO|DEBUG|TRACE) origin=[a-z_:]+(:[0-9]+)? message=)");

// One whole line: the fields, then a message in quotes with no bare quote,
// control character or dangling backslash inside.
bool well_formed(const std::string& line) {
  // " message=" is 9 characters, so at + 9 ends the head just after the '=', which is where
  // head_pattern must end because regex_match needs the whole head to match.
  const auto at = line.find(" message=");
  if (at == std::string::npos || !std::regex_match(line.substr(0, at + 9), head_pattern)) return false;
  const std::string_view msg = std::string_view(line).substr(at + 9);
  // The message needs at least its two quotes; the loop then checks only the bytes between them.
  if (msg.size() < 2 || msg.front() != '"' || msg.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < msg.size(); ++i) {
    // Bytes of 0x80 and above pass because of the unsigned cast, so UTF-8 text is allowed; only C0
    // controls and unescaped quotes fail.
    if (static_cast<unsigned char>(msg[i]) < 0x20 || msg[i] == '"') return false;
    // A backslash consumes the next byte, so \" is allowed; if that next byte is the closing
    // quote, the escape dangles. For example, in "a\" (size 4) the backslash at index 2 moves i to
    // 3, and 3 + 1 >= 4 fails.
    if (msg[i] == '\\' && ++i + 1 >= msg.size()) return false;
  }
  return true;
}

// Every line must end in '\n'. An unterminated tail fails the test and is dropped, and empty text
// gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Points the process's standard output at a file while it lives.
class StdoutTo {
 public:
  explicit StdoutTo(const fs::path& file) {
    // Flushing first sends anything already buffered in stdout to the old target, not into the
    // file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // O_CLOEXEC keeps the descriptor out of any child started while redirected. After dup2 and
    // close, only STDOUT_FILENO refers to the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutTo() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  // The descriptor the process's standard output had before the redirection, restored and closed
  // by the destructor.
  int saved_;
};

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(korvel_gtk::log::filter_variable); }
  // Besides the variable, it passes null for the core's sink and filter, so a later test in this
  // process does not inherit what init set up.
  void TearDown() override {
    ::unsetenv(korvel_gtk::log::filter_variable);
    korvel_core::log::set_sink(nullptr);
    korvel_core::log::set_filter(nullptr);
  }
  korvel_test::TempDir dir;
};

TEST_F(LogFile, RotatesOnlyALogLargerThanTheLimit) {
  struct Case {
    const char* name;
    std::optional<std::uintmax_t> size;  // of korvel.log, none: no log
    bool rotated;
  };
  // The cases bracket the limit: a log of exactly rotate_above bytes stays, and one byte more is
  // moved aside.
  const std::vector<Case> cases = {
      {"no log", std::nullopt, false},
      {"empty", 0, false},
      {"at the limit", korvel_gtk::log::rotate_above, false},
      {"one byte over", korvel_gtk::log::rotate_above + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::TempDir d;
    const std::string log = c.size ? std::string(*c.size, 'a') : std::string();
    if (c.size) write_file(d / "korvel.log", log);
    // An older generation is always present, so each case shows whether it was replaced or left
    // alone.
    write_file(d / "korvel.log.1", "older\n");
    korvel_gtk::log::rotate(d.path());
    if (c.rotated) {
      EXPECT_FALSE(fs::exists(d / "korvel.log"));
      EXPECT_EQ(fs::file_size(d / "korvel.log.1"), *c.size);
    } else {
      // Rotation never creates a log, so korvel.log exists afterwards exactly when the case wrote
      // one.
      EXPECT_EQ(fs::exists(d / "korvel.log"), c.size.has_value());
      if (c.size) {
        EXPECT_EQ(fs::file_size(d / "korvel.log"), *c.size);
      }
      EXPECT_EQ(read_file(d / "korvel.log.1"), "older\n");
    }
  }
}

TEST_F(LogFile, InitStartsAFreshLogAndWritesEachLineToFileAndStandardOutput) {
  // This log is over the limit, so init has to rotate it before opening a new, empty korvel.log.
  write_file(dir / "korvel.log", std::string(korvel_gtk::log::rotate_above + 1, 'a'));
  write_file(dir / "korvel.log.1", "older\n");
  int line = 0;
  {
    StdoutTo out(dir / "stdout");
    ASSERT_TRUE(korvel_gtk::log::init(dir.path()).has_value());
    EXPECT_EQ(fs::file_size(dir / "korvel.log"), 0u);
    // Records the line number of the KLOG_INFO below, which must appear in its origin.
    line = __LINE__ + 1;
    KLOG_INFO("mounted {}", "/home/a/Quorvanta");
    // A line number of 0 makes the origin the target alone, with no colon.
    korvel_core::log::emit(Level::Warn, "korvel_linux::session", 0, "stale mount at {}, detaching", "/m");
    // Debug from this file's korvel_gtk target is dropped by the default filter, while the
    // korvel_core debug line below is kept, so three lines remain.
    KLOG_DEBUG("hidden by the default filter");
    korvel_core::log::emit(Level::Debug, "korvel_core::engine::fs", 7, "kept by the default filter");
    // Flushes before StdoutTo's destructor points standard output back at the terminal.
    korvel_gtk::log::flush();
  }
  EXPECT_EQ(fs::file_size(dir / "korvel.log.1"), korvel_gtk::log::rotate_above + 1);
  const auto file = read_file(dir / "korvel.log");
  EXPECT_EQ(read_file(dir / "stdout"), file);
  const auto lines = split_lines(file);
  ASSERT_EQ(lines.size(), 3u) << file;
  for (const auto& l : lines) EXPECT_TRUE(well_formed(l)) << l;
  EXPECT_TRUE(lines[0].ends_with(" level=INFO origin=korvel_gtk::log_test:" + std::to_string(line) +
                                 " message=\"mounted /home/a/Quorvanta\""))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" level=WARN origin=korvel_linux::session message=\"stale mount at /m, detaching\""))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" level=DEBUG origin=korvel_core::engine::fs:7 message=\"kept by the default filter\""))
      << lines[2];
}

TEST_F(LogFile, FilterVariableReplacesTheDefault) {
  ::setenv(korvel_gtk::log::filter_variable, "warn", 1);
  {
    StdoutTo out(dir / "stdout");
    ASSERT_TRUE(korvel_gtk::log::init(dir.path()).has_value());
    // With the variable at warn, core info is dropped too, although the default filter keeps core
    // debug.
    korvel_core::log::emit(Level::Info, "korvel_core::engine", 1, "info from the core");
    korvel_core::log::emit(Level::Info, "korvel_gtk", 1, "info from the program");
    korvel_core::log::emit(Level::Warn, "korvel_gtk", 1, "a warning");
  }
  const auto lines = split_lines(read_file(dir / "korvel.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("message=\"a warning\"")) << lines[0];
}

TEST_F(LogFile, LinesFromManyThreadsNeverInterleave) {
  constexpr int threads = 8;
  constexpr int per_thread = 300;
  // Long lines with characters to escape, so a torn write would show.
  const std::string filler(700, 'x');
  {
    StdoutTo out(dir / "stdout");
    ASSERT_TRUE(korvel_gtk::log::init(dir.path()).has_value());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) KLOG_INFO("t{} i{} \"{}\"\n{}", t, i, filler, t);
      });
    for (auto& w : workers) w.join();
  }
  // One lock around both writes keeps the two copies in the same order.
  EXPECT_TRUE(read_file(dir / "korvel.log") == read_file(dir / "stdout"));
  for (const char* name : {"korvel.log", "stdout"}) {
    SCOPED_TRACE(name);
    const auto lines = split_lines(read_file(dir / name));
    // 8 threads writing 300 lines each give 2400 lines, and each of the two copies must have all
    // of them.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    std::set<std::string> seen;
    const std::regex message(R"re(message="t(\d) i(\d+) \\")re" + filler + R"re(\\"\\n(\d)"$)re");
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(well_formed(l) && std::regex_search(l, m, message)) << l;
      // The thread number at the start and end of one line must agree; a line torn between two
      // threads would mix them.
      EXPECT_EQ(m[1], m[3]);
      seen.insert(m[1].str() + "/" + m[2].str());
    }
    // Each thread/iteration pair is collected once, so equal sizes mean no line was lost or
    // repeated.
    EXPECT_EQ(seen.size(), lines.size());
  }
}

TEST_F(LogFile, InitFailsWhenTheLogCannotBeOpened) {
  // A directory where the log should be makes opening it fail, and init reports that error instead
  // of going on.
  fs::create_directory(dir / "korvel.log");
  auto r = korvel_gtk::log::init(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), EISDIR);
}

// The program itself, with a standard output that is closed or whose reader
// has gone: the file still gets every line and the run ends normally.
TEST(LogOutput, GoneStandardOutputDoesNotStopTheLog) {
  for (auto output : {korvel_test::Launch::Output::Closed, korvel_test::Launch::Output::BrokenPipe}) {
    korvel_test::TempDir d;
    auto r = korvel_test::run_program({.args = {"--data", d.path().string()}, .output = output});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = korvel_test::log_lines(d.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(well_formed(lines[0])) << lines[0];
    // The lock file exists after a normal run but holds nothing.
    EXPECT_EQ(read_file(d / "korvel.lock"), "");
  }
}

TEST(LogOutput, ProgramReadsTheFilterVariable) {
  korvel_test::TempDir d;
  auto quiet = korvel_test::run_program(
      {.args = {"--data", d.path().string()}, .env = {{korvel_gtk::log::filter_variable, "warn"}}});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(read_file(d / "korvel.log"), "");

  auto loud = korvel_test::run_program({.args = {"--data", d.path().string()}});
  EXPECT_EQ(loud.status, 0);
  // The file was left empty by the quiet run, and the loud run's standard output equals the file
  // byte for byte.
  EXPECT_EQ(loud.out, read_file(d / "korvel.log"));
  EXPECT_EQ(korvel_test::log_lines(d.path()).size(), 1u);
}

}  // namespace
