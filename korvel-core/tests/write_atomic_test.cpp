/*
 * These tests check write_atomic, which writes the bytes into a sibling "<name>.tmp" and renames
 * it over the target, leaving a 0600 file. They cover the mode the target ends up with whatever
 * was there before, writes through symbolic links, empty and large content, the errors of failed
 * opens and of a folder without write permission, a write cut short by a file size limit, and a
 * failed rename. Changes to the user id or resource limits run in a forked child through in_child,
 * and Umask zeroes the umask so a mode can only come from the writer.
 */
#include "korvel_core/write_atomic.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using korvel_core::write_atomic;
using korvel_test::read_file;
using korvel_test::TempDir;
using korvel_test::write_file;

namespace {

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A regular file
// with st_mode 0100600 gives 0600. If stat fails, the EXPECT records it and the zeroed struct
// gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The errno of a failed write, 0 on success.
int errno_of(const fs::path& path, std::string_view bytes) {
  auto r = write_atomic(path, bytes);
  // The error_code's value is the errno, compared with EACCES or EFBIG by the callers.
  return r ? 0 : r.error().value();
}

// Runs `body` in a forked child and returns its exit status, so process-wide
// changes (user id, resource limits) stay out of the test process.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // The child leaves through _exit with the body's result, so it skips exit handlers and never
  // returns into the test framework. Bodies use 250 to report that their own setup failed.
  if (pid == 0) ::_exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // After a death by signal WEXITSTATUS means nothing; this expectation reports that case.
  EXPECT_TRUE(WIFEXITED(status)) << "child status " << status;
  return WEXITSTATUS(status);
}

// Sets the process-wide umask for its lifetime and restores the previous one on destruction.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(WriteAtomic, WritesOwnerOnlyFileWhateverWasThereBefore) {
  struct Case {
    const char* name;
    std::optional<mode_t> old_target;  // mode of an existing target
    std::optional<mode_t> stale_tmp;   // mode of a leftover temporary file
  };
  const Case cases[] = {
      {"fresh", {}, {}},
      {"replaces a readable target", 0644, {}},
      {"reuses a readable leftover", {}, 0644},
      {"reuses a world-writable leftover over a target", 0644, 0666},
  };
  // With no umask the mode can only come from the writer itself.
  Umask no_umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = tmp / "korvel.toml";
    const fs::path sibling = tmp / "korvel.toml.tmp";
    if (c.old_target) {
      // The old content is longer than the new one, so a target that was not truncated would show
      // trailing bytes in read_file.
      write_file(target, "old content that is longer than the new one\n");
      ::chmod(target.c_str(), *c.old_target);
    }
    if (c.stale_tmp) {
      // The leftover is longer too: if it were reused without truncation, its tail would end up in
      // the renamed target.
      write_file(sibling, "half-written leftover that is longer than the new content\n");
      ::chmod(sibling.c_str(), *c.stale_tmp);
    }

    ASSERT_TRUE(write_atomic(target, "token = 'secret'\n"));

    EXPECT_EQ(read_file(target), "token = 'secret'\n");
    // Still 0600 after a 0644 target or a 0666 leftover, so neither mode is carried over.
    EXPECT_EQ(mode_of(target), 0600u);
    // The rename consumes the temporary file.
    EXPECT_FALSE(fs::exists(sibling));
  }
}

// A configuration kept among a user's dotfiles is a symbolic link; a write
// must land in the file it names and leave the link a link.
TEST(WriteAtomic, WritesThroughSymbolicLinksIntoTheTargetsFolder) {
  struct Case {
    const char* name;
    // Lays out links and files under the root; returns the file that must
    // receive the content.
    std::function<fs::path(const fs::path& root)> setup;
  };
  const Case cases[] = {
      {"absolute link into another folder",
       [](const fs::path& root) {
         write_file(root / "dotfiles" / "korvel.toml", "token = 'old'\n");
         fs::create_symlink(root / "dotfiles" / "korvel.toml", root / "data" / "korvel.toml");
         return root / "dotfiles" / "korvel.toml";
       }},
      {"relative link, taken from the link's folder",
       [](const fs::path& root) {
         write_file(root / "dotfiles" / "korvel.toml", "token = 'old'\n");
         fs::create_symlink("../dotfiles/korvel.toml", root / "data" / "korvel.toml");
         return root / "dotfiles" / "korvel.toml";
       }},
      {"chain of relative links, each from its own folder",
       [](const fs::path& root) {
         fs::create_directories(root / "dotfiles" / "deep");
         write_file(root / "dotfiles" / "deep" / "korvel.toml", "token = 'old'\n");
         fs::create_symlink("deep/korvel.toml", root / "dotfiles" / "link");
         fs::create_symlink("../dotfiles/link", root / "data" / "korvel.toml");
         return root / "dotfiles" / "deep" / "korvel.toml";
       }},
      {"dangling link creates its target",
       [](const fs::path& root) {
         fs::create_symlink("../dotfiles/korvel.toml", root / "data" / "korvel.toml");
         return root / "dotfiles" / "korvel.toml";
       }},
  };
  Umask no_umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "dotfiles");
    const fs::path link = tmp / "data" / "korvel.toml";
    const fs::path target = c.setup(tmp.path());
    // The link text is taken before the write, so the check afterwards shows the link was not
    // replaced or retargeted.
    const fs::path link_text = fs::read_symlink(link);

    ASSERT_TRUE(write_atomic(link, "token = 'new'\n"));

    EXPECT_TRUE(fs::is_symlink(link));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), link_text);
    EXPECT_EQ(read_file(target), "token = 'new'\n");
    EXPECT_EQ(mode_of(target), 0600u);
    // Neither the link's folder nor the target's folder may keep a temporary file.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST(WriteAtomic, WritesEmptyAndLargeContent) {
  TempDir tmp;
  ASSERT_TRUE(write_atomic(tmp / "empty", ""));
  EXPECT_EQ(fs::file_size(tmp / "empty"), 0u);

  // The size is 3 MiB plus 17 bytes. The pattern has period 251, which divides no power of two, so
  // a chunk written at the wrong offset would differ. Byte 0 is '\0', so a write that stopped at a
  // NUL would fail too.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(write_atomic(tmp / "big", big));
  EXPECT_EQ(read_file(tmp / "big"), big);
}

TEST(WriteAtomic, FailedOpenCreatesNothing) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> setup;  // returns the target
    int expected;
  };
  const Case cases[] = {
      {"missing folder", [](const TempDir& t) { return t / "nowhere" / "f"; }, ENOENT},
      {"parent is a regular file",
       [](const TempDir& t) {
         write_file(t / "plain", "x");
         return t / "plain" / "f";
       },
       ENOTDIR},
      {"temporary name is a folder",
       [](const TempDir& t) {
         fs::create_directory(t / "f.tmp");
         return t / "f";
       },
       EISDIR},
      {"temporary name is a symbolic link",
       [](const TempDir& t) {
         fs::create_symlink(t / "elsewhere", t / "f.tmp");
         return t / "f";
       },
       ELOOP},
      {"a loop of symbolic links",
       [](const TempDir& t) {
         // f and g name each other, so resolving f never ends.
         fs::create_symlink("g", t / "f");
         fs::create_symlink("f", t / "g");
         return t / "f";
       },
       ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = c.setup(tmp);
    // Entries counted before the call, so any file the failed write leaves behind changes the
    // count.
    auto before = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());

    auto r = write_atomic(target, "data");

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::error_code(c.expected, std::generic_category())) << r.error().message();
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), before);
    // The symbolic link at the temporary name must not be followed to create its target.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  }
}

TEST(WriteAtomic, FolderWithoutWritePermission) {
  TempDir tmp;
  const fs::path locked = tmp / "locked";
  fs::create_directory(locked);
  write_file(locked / "korvel.toml", "old\n");
  int err;
  if (::geteuid() == 0) {
    // Root ignores permission bits; an unprivileged user sees them. Both
    // folders stay owned by root and only traversable by others.
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::permissions(locked, fs::perms(0755));
    err = in_child([&] {
      // Groups and group id are dropped before the user id, since after setuid the process may no
      // longer change them. 65534 is an unprivileged id.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 250;
      return errno_of(locked / "korvel.toml", "new\n");
    });
  } else {
    fs::permissions(locked, fs::perms(0555));
    err = errno_of(locked / "korvel.toml", "new\n");
  }
  EXPECT_EQ(err, EACCES);
  EXPECT_FALSE(fs::exists(locked / "korvel.toml.tmp"));
  EXPECT_EQ(read_file(locked / "korvel.toml"), "old\n");
}

TEST(WriteAtomic, FailedWriteKeepsPartialTemporaryAndOldTarget) {
  TempDir tmp;
  const fs::path target = tmp / "xattr.json";
  write_file(target, "{\"old\":true}");
  const std::string bytes(10000, 'n');

  // The file size limit cuts the first write short and fails the next one, so
  // the partial write is continued before the error comes back.
  int err = in_child([&] {
    // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // With a 4096-byte limit, the 10000-byte write stores 4096 bytes, then the continued write
    // fails with EFBIG.
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 250;
    return errno_of(target, bytes);
  });

  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(read_file(target), "{\"old\":true}");
  // The target is untouched, and the temporary file keeps exactly the 4096 bytes that fit.
  EXPECT_EQ(read_file(tmp / "xattr.json.tmp"), std::string(4096, 'n'));

  // The next call truncates and reuses the leftover.
  ASSERT_TRUE(write_atomic(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_FALSE(fs::exists(tmp / "xattr.json.tmp"));
}

TEST(WriteAtomic, FailedRenameKeepsCompleteTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "rmdir.json";
  // A non-empty directory at the target lets the temporary file be fully written and then makes
  // the rename over it fail with EISDIR.
  fs::create_directory(target);
  write_file(target / "inside", "keep");

  auto r = write_atomic(target, "[\"a\"]");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::error_code(EISDIR, std::generic_category())) << r.error().message();
  EXPECT_EQ(read_file(tmp / "rmdir.json.tmp"), "[\"a\"]");
  EXPECT_EQ(read_file(target / "inside"), "keep");
}
