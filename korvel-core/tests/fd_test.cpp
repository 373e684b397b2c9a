#include "korvel_core/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/random_bytes.hpp"
#include "support/tempdir.hpp"

namespace {

using korvel_core::Fd;
using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// A handler without SA_RESTART: a blocked read or write the signal hits
// returns early, with EINTR or with what it moved so far.
class Interrupting {
 public:
  Interrupting() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~Interrupting() { ::sigaction(SIGUSR1, &old_, nullptr); }
  Interrupting(const Interrupting&) = delete;
  Interrupting& operator=(const Interrupting&) = delete;

 private:
  struct sigaction old_ {};
};

TEST(Fd, ClosesWhatItOwnsExactlyOnce) {
  Pipe p;
  const int r = p.read.get(), w = p.write.get();
  {
    Fd moved(std::move(p.read));
    EXPECT_FALSE(p.read);
    p.read.reset();  // holds nothing: closes nothing
    EXPECT_TRUE(is_open(r));
    Fd target(std::move(p.write));
    target = std::move(moved);  // the write end it held is closed
    EXPECT_FALSE(is_open(w));
    EXPECT_EQ(target.get(), r);
    EXPECT_TRUE(is_open(r));
    const int kept = target.release();
    EXPECT_EQ(kept, r);
    EXPECT_FALSE(target);
    target.reset(kept);
  }
  EXPECT_FALSE(is_open(r));
}

// The writer meets a pipe that holds one page, a reader that takes small
// pieces and a signal at every turn: its write calls come back short or
// interrupted, and the bytes must still arrive whole and in order.
TEST(FdIo, WriteFullCarriesOnThroughShortAndInterruptedWrites) {
  Interrupting signals;
  Pipe p;
  ASSERT_GE(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 0);
  const std::string content = korvel_test::random_bytes(1 << 20, 1);
  std::atomic<bool> done{false};
  korvel_core::Expected<void, korvel_core::IoError> result;
  std::thread writer([&] {
    result = korvel_core::write_full(p.write.get(), content);
    p.write.reset();
    done = true;
  });
  std::string got;
  char piece[1000];
  for (;;) {
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    pollfd pfd{p.read.get(), POLLIN, 0};
    ::poll(&pfd, 1, 1);
    if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
    auto n = korvel_core::read_some(p.read.get(), piece);
    ASSERT_TRUE(n) << n.error().to_string();
    if (*n == 0) break;
    got.append(piece, *n);
  }
  writer.join();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
}

// The reader waits on a pipe fed in small pieces, with a signal while it
// waits for each: every read call comes back short or interrupted.
TEST(FdIo, ReadsCarryOnThroughShortAndInterruptedReads) {
  struct Case {
    const char* name;
    std::size_t sent;
    std::size_t asked;  // 0: to the end
  };
  const Case cases[] = {
      {"a full buffer", 3000, 3000},
      {"the end before the buffer is full", 3000, 5000},
      {"everything to the end", 3000, 0},
  };
  Interrupting signals;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    const std::string content = korvel_test::random_bytes(c.sent, 2);
    korvel_core::Expected<std::string, korvel_core::IoError> result = std::string();
    std::atomic<bool> done{false};
    std::thread reader([&] {
      if (c.asked == 0) {
        result = korvel_core::read_all(p.read.get());
      } else {
        std::string buf(c.asked, '\0');
        auto n = korvel_core::read_full(p.read.get(), std::span(buf));
        if (n) {
          buf.resize(*n);
          result = std::move(buf);
        } else {
          result = korvel_core::unexpected(std::move(n).error());
        }
      }
      done = true;
    });
    for (std::size_t at = 0; at < content.size() && !done; at += 100) {
      std::this_thread::sleep_for(1ms);
      ::pthread_kill(reader.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(korvel_core::write_full(p.write.get(), std::string_view(content).substr(at, 100)));
    }
    p.write.reset();
    reader.join();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(*result == content.substr(0, c.asked == 0 ? c.sent : c.asked)) << result->size();
  }
}

// Positioned calls place the bytes at their offset and leave the position,
// which the plain calls use, where it was.
TEST(FdIo, PositionedReadsAndWritesLeaveThePositionAlone) {
  korvel_test::TempDir dir;
  Fd f(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(f);
  const auto content = korvel_test::random_byte_vector(100'000, 3);
  ASSERT_TRUE(korvel_core::write_full(f.get(), std::span(content).first(10)));
  ASSERT_TRUE(korvel_core::pwrite_full(f.get(), std::span(content).subspan(10), 10));
  ASSERT_TRUE(korvel_core::write_full(f.get(), "0123456789"));  // at 10, over the positioned bytes

  std::vector<std::uint8_t> back(content.size() + 50);
  auto n = korvel_core::pread_full(f.get(), back, 0);
  ASSERT_TRUE(n) << n.error().to_string();
  ASSERT_EQ(*n, content.size());  // short: the file ends there
  auto want = content;
  std::copy_n("0123456789", 10, want.begin() + 10);
  back.resize(*n);
  EXPECT_TRUE(back == want);

  ASSERT_EQ(::lseek(f.get(), 0, SEEK_CUR), 20);
  auto rest = korvel_core::read_all(f.get());
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), content.size() - 20);
}

TEST(FdIo, FailuresCarryTheCallsErrno) {
  Pipe p;
  const int r = p.read.get(), w = p.write.get();
  std::uint8_t byte = 0;
  const std::span<std::uint8_t> one(&byte, 1);
  auto code = [](const auto& result) { return result ? 0 : result.error().code(); };
  struct Case {
    const char* name;
    int got, want;
  };
  const Case cases[] = {
      {"read_some from the write end", code(korvel_core::read_some(w, one)), EBADF},
      {"read_full from the write end", code(korvel_core::read_full(w, one)), EBADF},
      {"read_all from the write end", code(korvel_core::read_all(w)), EBADF},
      {"pread_full from a pipe", code(korvel_core::pread_full(r, one, 0)), ESPIPE},
      {"write_full to the read end", code(korvel_core::write_full(r, "x")), EBADF},
      {"pwrite_full to a pipe", code(korvel_core::pwrite_full(w, one, 0)), ESPIPE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
