#pragma once
// Runs the real `korvel` program as a user would: a chosen argv[0] and
// arguments, a chosen environment (nothing inherited but the sanitizers'
// settings), a working directory, optionally another account, no
// controlling terminal, and standard output either captured, closed, or a
// pipe nobody reads any more.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel_test {

struct Launch {
  enum class Output { Captured, Closed, BrokenPipe };
  struct Account {
    uid_t uid;
    gid_t gid;
  };

  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::filesystem::path cwd{};  // empty: the test's own
  std::string argv0 = KORVEL_PROGRAM;
  Output output = Output::Captured;
  // Runs the program as this account instead of the test's own.
  std::optional<Account> account{};
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

Outcome run_program(const Launch& launch);

// Everything written to the file `fd` from its start (a memfd that took a
// child's output).
std::string read_all(int fd);

// The argument and environment vectors of an exec of `launch`, built before
// a fork (the child may not allocate): the environment is `launch.env` plus
// the sanitizers' settings of this process.
class ExecVectors {
 public:
  explicit ExecVectors(const Launch& launch);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// In a forked child before its exec: takes on `account`'s ids, without
// supplementary groups. Where only root may open /dev/fuse (fusermount3
// opens it with the user's own rights, so no user can mount there), the
// child keeps the two rights a mount needs: opening the device
// (CAP_DAC_OVERRIDE) and mounting (CAP_SYS_ADMIN). libfuse then mounts
// directly, still owned by the user, who alone may use it and unmount it
// with fusermount3. False when a step failed. Only system calls: safe
// between fork and exec.
bool become(const Launch::Account& account);

// A saved session in `data` whose address the remote builder refuses
// (port 70000): a run that uses it creates its mount point, fails to
// connect, and ends at once with status 0.
void save_unusable_session(const std::filesystem::path& data);

// korvel.log in `dir` split into lines (without their line feeds).
std::vector<std::string> log_lines(const std::filesystem::path& dir);

// A process of its own that holds `dir`'s instance lock (taken with the
// program's own instance_lock) until the holder is destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& dir);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }

 private:
  int pid_ = -1;
  int release_ = -1;  // closing it lets the holder end
  bool locked_ = false;
};

}  // namespace korvel_test
