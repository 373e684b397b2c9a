/*
 * Reads the thread's capabilities, zeroes both effective words and writes them back, keeping the
 * old words for the destructor; the permitted and inheritable sets stay as they were.
 */
#include "support/privileges.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvel_test {
namespace {

// The raw system calls act on the calling thread alone, which is the point.
bool get_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

WithoutPrivileges::WithoutPrivileges() {
  __user_cap_data_struct data[2]{};
  if (!get_caps(data)) {
    ADD_FAILURE() << "capget failed";
    return;
  }
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  // With no effective capability there is nothing to drop, so dropped_ stays false and the
  // destructor does nothing.
  if (effective_[0] == 0 && effective_[1] == 0) return;
  data[0].effective = 0;
  data[1].effective = 0;
  dropped_ = set_caps(data);
  EXPECT_TRUE(dropped_) << "capset failed";
}

WithoutPrivileges::~WithoutPrivileges() {
  if (!dropped_) return;
  __user_cap_data_struct data[2]{};
  // The current sets are read again so that only the effective words change back.
  if (!get_caps(data)) return;
  data[0].effective = effective_[0];
  data[1].effective = effective_[1];
  EXPECT_TRUE(set_caps(data)) << "capset failed";
}

}  // namespace korvel_test
