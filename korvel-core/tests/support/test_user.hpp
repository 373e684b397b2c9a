#pragma once
// The dedicated account that end-to-end SFTP tests run the client as, so that
// the client finds its keys through the password database in a home folder
// of the test's own, never in the home of the user running the tests.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace korvel_test
