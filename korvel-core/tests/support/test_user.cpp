#include "support/test_user.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

#include "support/sshd_fixture.hpp"

namespace korvel_test {
namespace {

std::optional<TestUser> lookup() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(test_user_name, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return TestUser{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir};
}

}  // namespace

std::optional<TestUser> test_user() {
  if (auto user = lookup()) return user;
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

}  // namespace korvel_test
