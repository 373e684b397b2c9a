/*
 * Finds or makes the test account and runs work as it. test_user looks the account up; when run as
 * root, it creates the account under a lock file shared between test processes. It looks up again
 * after taking the lock, so only the first process runs useradd. TestUserKeys holds a lock file in
 * the user's home for its lifetime, so guards in different processes take turns over the emptied
 * .ssh folder. as_user forks, drops to the user's ids in the child and reads its answer back over
 * a pipe before a deadline.
 */
#include "support/test_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "korvel_core/fd.hpp"
#include "support/sshd_fixture.hpp"

namespace korvel_test {
namespace {

std::optional<TestUser> lookup() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A nonzero return, including a buffer too small for the entry, and a missing entry both give
  // none.
  if (getpwnam_r(test_user_name, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return TestUser{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir};
}

}  // namespace

std::optional<TestUser> test_user() {
  if (auto user = lookup()) return user;
  // Without root useradd cannot run, so a failed lookup stands.
  if (::geteuid() != 0) return std::nullopt;
  // Test processes run side by side: one of them creates the account.
  const int lock = ::open("/run/lock/korvel-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (!lookup()) {
    // "*" rather than useradd's locked "!": sshd refuses locked accounts even
    // for key sign-in.
    run_program({"/usr/sbin/useradd", "--create-home", "--shell", "/bin/sh", "--password", "*", test_user_name});
  }
  if (lock >= 0) ::close(lock);
  return lookup();
}

TestUserKeys::TestUserKeys(TestUser user) : user_(std::move(user)) {
  lock_ = ::open((user_.home / ".korvel-test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test user's keys");
  std::filesystem::remove_all(dir());
  std::filesystem::create_directories(dir());
  hand_over();
}

TestUserKeys::~TestUserKeys() {
  std::error_code ignored;
  std::filesystem::remove_all(dir(), ignored);
  ::close(lock_);
}

void TestUserKeys::hand_over() const {
  // lchown changes symbolic links themselves rather than their targets; the home folder is handed
  // over last.
  for (const auto& e : std::filesystem::recursive_directory_iterator(user_.home))
    ::lchown(e.path().c_str(), user_.uid, user_.gid);
  ::chown(user_.home.c_str(), user_.uid, user_.gid);
}

UserAnswer as_user(const TestUser& user, const std::function<UserAnswer()>& work, std::chrono::seconds limit) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return korvel_core::unexpected(std::string("pipe"));
  const pid_t child = ::fork();
  if (child < 0) return korvel_core::unexpected(std::string("fork"));
  if (child == 0) {
    ::close(pipe[0]);
    // The answer goes back as "y" plus the text or "n" plus the error, and this default stands
    // when the switch fails. Groups are dropped before the gid and the gid before the uid, because
    // after setuid the child could no longer change them.
    std::string out = "n cannot become the test user";
    if (::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0) {
      const auto answer = work();
      out = answer ? "y" + *answer : "n" + answer.error();
    }
    (void)korvel_core::write_full(pipe[1], out);
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string got;
  bool timed_out = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{pipe[0], POLLIN, 0};
    // A deadline already passed counts as a timeout without polling; otherwise each round polls
    // only for the time left, e.g. a 60 s limit with 59.2 s gone polls for 800 ms.
    const int ready = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    char buf[4096];
    const auto n = korvel_core::read_some(pipe[0], buf);
    // End of file, once the child has written and exited, or a read error ends the collection.
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  ::close(pipe[0]);
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  // The child is reaped in every case, after the kill when it timed out, so no zombie is left.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return korvel_core::unexpected(std::string("no answer in time"));
  // An empty pipe means the child ended before writing anything.
  if (got.empty()) return korvel_core::unexpected(std::string("the child ended without an answer"));
  if (got[0] == 'y') return got.substr(1);
  return korvel_core::unexpected(got.substr(1));
}

}  // namespace korvel_test
