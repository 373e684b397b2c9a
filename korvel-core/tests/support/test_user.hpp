#pragma once
// The dedicated account that end-to-end SFTP tests run the client as, so that
// the client finds its keys through the password database in a home folder
// of the test's own, never in the home of the user running the tests; its
// key folder, and work done in a child process as that account.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "korvel_core/expected.hpp"

namespace korvel_test {

struct TestUser {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::filesystem::path home;
};

inline constexpr const char* test_user_name = "korvel-test";

// The account, created with useradd when it is missing (which needs root);
// none when it cannot be had.
std::optional<TestUser> test_user();

// The test user's key folder ("~/.ssh"), one test at a time: every test that
// signs in as the test user shares it, so the guard holds a lock, starts the
// folder empty and removes it when it goes, whatever the test did.
class TestUserKeys {
 public:
  explicit TestUserKeys(TestUser user);
  ~TestUserKeys();
  TestUserKeys(const TestUserKeys&) = delete;
  TestUserKeys& operator=(const TestUserKeys&) = delete;

  std::filesystem::path dir() const { return user_.home / ".ssh"; }
  // Hands the home folder and everything in it to the user, as ssh wants
  // it; call after writing the keys.
  void hand_over() const;

 private:
  TestUser user_;
  int lock_ = -1;
};

// What work done as the test user answers: a text, or what went wrong.
using UserAnswer = korvel_core::Expected<std::string, std::string>;

// Runs `work` in a forked child with the user's ids (no supplementary
// groups) and passes its answer back. A child that has not answered within
// `limit` is killed, and that is the answer.
UserAnswer as_user(const TestUser& user, const std::function<UserAnswer()>& work,
                   std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace korvel_test
