/*
 * Checks that Expected keeps a value or an error through copying and assignment, including when
 * the value is itself a bool or void. A bool held inside must never be confused with success, and
 * a failure must survive being copied or assigned over a success.
 */
#include "korvel_core/expected.hpp"

#include <gtest/gtest.h>

#include <string>

using korvel_core::Expected;
using korvel_core::unexpected;

// A bool result converts from anything with an explicit bool, the Expected
// itself included; copies must still keep whether the call failed.
TEST(Expected, CopiesKeepSuccessOrFailure) {
  Expected<bool, int> failed = unexpected(3);
  Expected<bool, int> copy = failed;
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), 3);
  Expected<bool, int> assigned = true;
  // Assigning a failure over a held value must switch the result to failed.
  assigned = failed;
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error(), 3);

  // A held false is still a success: the check tests the state, not the value.
  Expected<bool, int> no = false;
  Expected<bool, int> copy_of_no = no;
  ASSERT_TRUE(copy_of_no);
  EXPECT_FALSE(*copy_of_no);

  Expected<std::string, std::string> text_failed = unexpected(std::string("e"));
  Expected<std::string, std::string> text_copy = text_failed;
  ASSERT_FALSE(text_copy);
  EXPECT_EQ(text_copy.error(), "e");
}

TEST(Expected, ValuesAndErrors) {
  Expected<int, std::string> ok = 5;
  EXPECT_EQ(*ok, 5);
  EXPECT_EQ(ok.value_or(9), 5);
  Expected<int, std::string> bad = unexpected(std::string("no"));
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_EQ(bad.error(), "no");

  // A default-built void Expected counts as success.
  Expected<void, int> done;
  EXPECT_TRUE(done);
  Expected<void, int> failed = unexpected(4);
  // Copying a void failure keeps both the failure and its error code.
  Expected<void, int> copy = failed;
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), 4);
}
