#pragma once
// Lets a test running as root meet permission bits as an ordinary user
// would: root's capabilities otherwise let it write a read-only file or
// create files in a read-only folder.

namespace korvel_test {

// Clears the calling thread's effective capabilities for the guard's
// lifetime and restores them after; nothing changes for a user without any.
// Capabilities are per thread on Linux, so only work done on this thread
// loses the privilege.
class WithoutPrivileges {
 public:
  WithoutPrivileges();
  ~WithoutPrivileges();
  WithoutPrivileges(const WithoutPrivileges&) = delete;
  WithoutPrivileges& operator=(const WithoutPrivileges&) = delete;

 private:
  unsigned effective_[2] = {0, 0};
  bool dropped_ = false;
};

}  // namespace korvel_test
