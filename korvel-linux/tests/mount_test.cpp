// A real mount over the test server, driven the way users drive it: with
// ordinary tools and system calls, each result checked on the mount and, once
// synced, in the server's folder.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "engine/gates/gates.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/remote/quorvanta/http_date.hpp"
#include "korvel_linux/adapter/fs.hpp"
#include "korvel_linux/wire/mount_fs.hpp"
#include "support/eventually.hpp"
#include "support/mount_fixture.hpp"
#include "support/random_bytes.hpp"

extern char** environ;

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Mounted : public MountFixture {};

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

int renameat2_(const fs::path& from, const fs::path& to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

TEST_F(Mounted, ListsInNameOrderAndStatsLikeTheServer) {
  put("b.txt", "bee");
  put("a.txt", std::string(513, 'a'));
  put("B", "");
  put("dir/inner.txt", "inner");
  mount();

  auto ls = run_program({"ls", "-f", mnt.string()});
  ASSERT_EQ(ls.status, 0) << ls.out;
  EXPECT_EQ(ls.out, lines({".", "..", "B", "a.txt", "b.txt", "dir"}));
  EXPECT_EQ(run_program({"ls", "-f", at("dir").string()}).out, lines({".", "..", "inner.txt"}));

  struct stat st {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0) << std::strerror(errno);
  struct stat server {};
  ASSERT_EQ(::stat(served("a.txt").c_str(), &server), 0);
  EXPECT_EQ(st.st_size, 513);
  EXPECT_EQ(st.st_blocks, 2);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());
  EXPECT_EQ(st.st_mtim.tv_sec, server.st_mtim.tv_sec);
  EXPECT_EQ(st.st_atim.tv_sec, server.st_mtim.tv_sec);
  ASSERT_EQ(::stat(at("dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::stat(at("B").c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_NE(::stat(at("missing").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);

  // A name the kernel has looked up keeps its number.
  ino_t first = 0;
  ASSERT_EQ(::stat(at("b.txt").c_str(), &st), 0);
  first = st.st_ino;
  ASSERT_EQ(::stat(at("b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first);

  auto cat = run_program({"cat", at("dir/inner.txt").string()});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, "inner");
}

TEST_F(Mounted, CopiesWritesAppendsAndTruncatesReachTheServer) {
  put("old.txt", "server content");
  put("keep.txt", "0123456789");
  mount();

  write_file(dir / "local.bin", "copied in");
  auto cp = run_program({"cp", (dir / "local.bin").string(), at("copied.bin").string()});
  ASSERT_EQ(cp.status, 0) << cp.out;

  // ">" of a file that is not cached: truncated in the open, never downloaded.
  server->clear_requests();
  int fd = ::open(at("old.txt").c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  for (const auto& r : server->requests()) EXPECT_NE(r.path, "/api/files/cat") << "a truncating open downloaded";

  // ">>" appends after the server's bytes.
  fd = ::open(at("keep.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "+tail", 5), 5);
  ::close(fd);

  // A new file by ">" and one cut short by truncate.
  fd = ::open(at("fresh.txt").c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "fresh text", 10), 10);
  ::close(fd);
  auto cut = run_program({"truncate", "-s", "5", at("fresh.txt").string()});
  ASSERT_EQ(cut.status, 0) << cut.out;

  EXPECT_EQ(read_file(at("copied.bin")), "copied in");
  EXPECT_EQ(read_file(at("old.txt")), "new");
  EXPECT_EQ(read_file(at("keep.txt")), "0123456789+tail");
  EXPECT_EQ(read_file(at("fresh.txt")), "fresh");

  EXPECT_TRUE(served_as("copied.bin", "copied in"));
  EXPECT_TRUE(served_as("old.txt", "new"));
  EXPECT_TRUE(served_as("keep.txt", "0123456789+tail"));
  EXPECT_TRUE(served_as("fresh.txt", "fresh"));
}

TEST_F(Mounted, MovesRemovalsAndFoldersReachTheServer) {
  put("f.txt", "file");
  put("d/one.txt", "one");
  put("d/sub/two.txt", "two");
  put("gone/x.txt", "x");
  put("gone/deeper/y.txt", "y");
  mount();
  ASSERT_EQ(read_file(at("d/sub/two.txt")), "two");  // the kernel knows what lies inside

  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"mkdir", at("made").string()},
           {"mv", at("f.txt").string(), at("made/g.txt").string()},
           {"mv", at("d").string(), at("e").string()},
           {"rm", "-r", at("gone").string()},
       }) {
    auto ran = run_program(argv);
    ASSERT_EQ(ran.status, 0) << argv[0] << ": " << ran.out;
  }

  EXPECT_EQ(read_file(at("made/g.txt")), "file");
  EXPECT_EQ(read_file(at("e/sub/two.txt")), "two");
  EXPECT_FALSE(fs::exists(at("d")));
  EXPECT_FALSE(fs::exists(at("gone")));
  EXPECT_FALSE(fs::exists(at("f.txt")));
  EXPECT_EQ(run_program({"ls", "-f", mnt.string()}).out, lines({".", "..", "e", "made"}));

  EXPECT_TRUE(served_as("made/g.txt", "file"));
  EXPECT_TRUE(eventually([&] {
    return fs::exists(served("e/sub/two.txt")) && fs::exists(served("e/one.txt")) && !fs::exists(served("d")) &&
           !fs::exists(served("f.txt")) && !fs::exists(served("gone"));
  })) << "the server did not follow";
}

TEST_F(Mounted, LinksAndSpecialFilesAreRefused) {
  put("f.txt", "file");
  mount();
  struct Case {
    const char* what;
    std::function<int()> call;
    int errno_;
  };
  const Case cases[] = {
      {"link", [&] { return ::link(at("f.txt").c_str(), at("hard").c_str()); }, EPERM},
      {"symlink", [&] { return ::symlink("f.txt", at("soft").c_str()); }, EPERM},
      {"mkfifo", [&] { return ::mkfifo(at("pipe").c_str(), 0644); }, EPERM},
      {"mknod char", [&] { return ::mknod(at("tty").c_str(), S_IFCHR | 0644, ::makedev(5, 0)); }, EPERM},
      {"mknod block", [&] { return ::mknod(at("disk").c_str(), S_IFBLK | 0644, ::makedev(7, 0)); }, EPERM},
      {"mknod socket", [&] { return ::mknod(at("sock").c_str(), S_IFSOCK | 0644, 0); }, EPERM},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.errno_) << c.what;
  }
  EXPECT_NE(run_program({"ln", "-s", "f.txt", at("soft").string()}).status, 0);
  EXPECT_EQ(run_program({"ls", "-f", mnt.string()}).out, lines({".", "..", "f.txt"}));
}

// mknod of a plain file makes an empty one, as a create would.
TEST_F(Mounted, MknodOfARegularFileCreatesIt) {
  mount();
  ASSERT_EQ(::mknod(at("plain").c_str(), S_IFREG | 0644, 0), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(at("plain").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(served_as("plain", ""));
}

// A name longer than a folder entry holds is refused as such by every call
// that names one, and nothing of it reaches the server.
TEST_F(Mounted, OverlongNamesAreRefusedAsTooLong) {
  put("f.txt", "file");
  put("d/inside.txt", "x");
  mount();
  const std::string longest(255, 'n');
  const std::string over(256, 'n');
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"mkdir", [&] { return ::mkdir(at(over).c_str(), 0755); }},
      {"open O_CREAT",
       [&] {
         int fd = ::open(at(over).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         if (fd >= 0) ::close(fd);
         return fd < 0 ? -1 : 0;
       }},
      {"truncate", [&] { return ::truncate(at(over).c_str(), 0); }},
      {"chmod", [&] { return ::chmod(at(over).c_str(), 0600); }},
      {"unlink", [&] { return ::unlink(at(over).c_str()); }},
      {"rmdir", [&] { return ::rmdir(at(over).c_str()); }},
      {"rename from", [&] { return ::rename(at(over).c_str(), at("g.txt").c_str()); }},
      {"rename to", [&] { return ::rename(at("f.txt").c_str(), at(over).c_str()); }},
      {"mkdir below a folder", [&] { return ::mkdir(at("d/" + over).c_str(), 0755); }},
      {"mknod", [&] { return ::mknod(at(over).c_str(), S_IFREG | 0644, 0); }},
      {"mkfifo", [&] { return ::mkfifo(at(over).c_str(), 0644); }},
  };
  server->clear_requests();
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, ENAMETOOLONG) << c.what << ": " << std::strerror(errno);
  }
  for (const auto& r : server->requests()) {
    EXPECT_EQ((r.target + r.body).find(over), std::string::npos) << r.method << " " << r.path;
  }
  EXPECT_EQ(read_file(at("f.txt")), "file");
  EXPECT_EQ(run_program({"ls", "-f", mnt.string()}).out, lines({".", "..", "d", "f.txt"}));

  // The longest name that fits is an ordinary one.
  ASSERT_EQ(::mkdir(at(longest).c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return fs::is_directory(served(longest)); }));
}

TEST_F(Mounted, ExtendedAttributesAndThePin) {
  put("f.txt", "file");
  mount();
  auto f = at("f.txt").string();
  ASSERT_EQ(run_program({"setfattr", "-n", "user.note", "-v", "hello", f}).status, 0);
  auto got = run_program({"getfattr", "--absolute-names", "--only-values", "-n", "user.note", f});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "hello");
  auto dump = run_program({"getfattr", "--absolute-names", "-d", f});
  EXPECT_NE(dump.out.find("user.note=\"hello\""), std::string::npos) << dump.out;

  // The size protocol: length first, too small a buffer is ERANGE.
  char buf[8];
  EXPECT_EQ(::getxattr(f.c_str(), "user.note", nullptr, 0), 5);
  EXPECT_EQ(::getxattr(f.c_str(), "user.note", buf, 3), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(::getxattr(f.c_str(), "user.other", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODATA);

  // The pin is virtual: readable, never listed, and it downloads the file.
  ASSERT_EQ(run_program({"setfattr", "-n", "user.pin", "-v", "always", f}).status, 0);
  EXPECT_EQ(run_program({"getfattr", "--absolute-names", "--only-values", "-n", "user.pin", f}).out, "always");
  dump = run_program({"getfattr", "--absolute-names", "-d", f});
  EXPECT_EQ(dump.out.find("user.pin"), std::string::npos) << dump.out;
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "data" / "cache" / "f.txt"); }));
  ASSERT_EQ(run_program({"setfattr", "-x", "user.pin", f}).status, 0);
  EXPECT_NE(run_program({"getfattr", "--absolute-names", "-n", "user.pin", f}).status, 0);

  ASSERT_EQ(run_program({"setfattr", "-x", "user.note", f}).status, 0);
  EXPECT_EQ(::listxattr(f.c_str(), nullptr, 0), 0);
}

// Names outside "user." are not supported, and the FUSE thread says so
// itself: with every thread of the mount's pool held, each answers at once
// (among them the access list and security label that ls asks of every file
// it lists). The "user." names and the pin go on working (the kernel checks
// their access first, which may ask for the attributes, so they are asked
// once the pool is free). Names an older store holds outside "user." are
// neither listed nor read.
TEST_F(Mounted, NamesOutsideTheUserNamespaceAreNotSupportedAndAnsweredAtOnce) {
  put("f.txt", "file");
  write_file(dir / "data" / "xattr.json", R"({"f.txt":{"security.test":[49],"trusted.t":[50]}})");
  mount();
  const int fd = ::open(at("f.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_EQ(::fsetxattr(fd, "user.note", "hi", 2, 0), 0);
  ASSERT_EQ(::fsetxattr(fd, "user.pin", "always", 6, 0), 0);

  // Every request thread waits until the test ends, failed or not.
  const auto& pool = session->fs().pool();
  struct Release {
    std::promise<void> promise;
    bool done = false;
    void operator()() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release;
  std::shared_future<void> released = release.promise.get_future().share();
  auto holding = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < korvel_linux::wire::MountFs::default_threads; ++i) {
    ASSERT_TRUE(pool->post([released, holding] {
      ++*holding;
      released.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return holding->load() == korvel_linux::wire::MountFs::default_threads; }));

  // The access list "user::rw- group::r-- other::r--" in the kernel's form.
  const unsigned char acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,
                               4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff, 0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
  struct Case {
    const char* what;
    std::function<ssize_t()> call;
  };
  char buf[64];
  const std::vector<Case> cases = {
      {"get security.selinux", [&] { return ::fgetxattr(fd, "security.selinux", buf, sizeof buf); }},
      {"get system.posix_acl_access", [&] { return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0); }},
      {"get a stored security name", [&] { return ::fgetxattr(fd, "security.test", buf, sizeof buf); }},
      {"get a stored trusted name", [&] { return ::fgetxattr(fd, "trusted.t", buf, sizeof buf); }},
      {"set an access list", [&] { return ssize_t(::fsetxattr(fd, "system.posix_acl_access", acl, sizeof acl, 0)); }},
      {"set a security name", [&] { return ssize_t(::fsetxattr(fd, "security.other", "x", 1, 0)); }},
      {"set a trusted name", [&] { return ssize_t(::fsetxattr(fd, "trusted.other", "x", 1, 0)); }},
      {"remove a stored security name", [&] { return ssize_t(::fremovexattr(fd, "security.test")); }},
      {"remove an access list", [&] { return ssize_t(::fremovexattr(fd, "system.posix_acl_access")); }},
  };
  struct Got {
    ssize_t rc;
    int err;
  };
  auto run = std::async(std::launch::async, [&] {
    std::vector<Got> got;
    for (const auto& c : cases) {
      errno = 0;
      const ssize_t rc = c.call();
      got.push_back({rc, rc < 0 ? errno : 0});
    }
    return got;
  });
  const bool answered = run.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "some answers waited for the pool";
  release();
  const auto got = run.get();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].rc, -1) << cases[i].what;
    EXPECT_EQ(got[i].err, EOPNOTSUPP) << cases[i].what << ": " << std::strerror(got[i].err);
  }

  ASSERT_EQ(::fgetxattr(fd, "user.note", buf, sizeof buf), 2) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 2), "hi");
  ASSERT_EQ(::fgetxattr(fd, "user.pin", buf, sizeof buf), 6) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 6), "always");
  // The pin is virtual, the stored names of other namespaces unsupported.
  const ssize_t listed = ::flistxattr(fd, buf, sizeof buf);
  ASSERT_GE(listed, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(listed)), std::string("user.note\0", 10));
}

TEST_F(Mounted, StatfsReportsNoSpace) {
  mount();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0);
  EXPECT_EQ(st.f_bsize, 512u);
  EXPECT_EQ(st.f_blocks, 0u);
  EXPECT_EQ(st.f_bavail, 0u);
  EXPECT_EQ(st.f_files, 0u);
  EXPECT_EQ(st.f_namemax, 255u);
  auto ran = run_program({"stat", "-f", "-c", "%T %b %a", mnt.string()});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, "fuseblk 0 0\n") << "the mount's name and empty counts";
}

// No-replace is honoured, exchange is refused: neither may silently replace
// or lose the target.
TEST_F(Mounted, RenameFlagsNeverDestroyTheTarget) {
  put("a.txt", "A");
  put("b.txt", "B");
  mount();
  errno = 0;
  EXPECT_EQ(renameat2_(at("a.txt"), at("b.txt"), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(renameat2_(at("a.txt"), at("b.txt"), RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_file(at("a.txt")), "A");
  EXPECT_EQ(read_file(at("b.txt")), "B");
  ASSERT_EQ(renameat2_(at("a.txt"), at("c.txt"), RENAME_NOREPLACE), 0) << std::strerror(errno);
  EXPECT_EQ(read_file(at("c.txt")), "A");
  EXPECT_TRUE(served_as("c.txt", "A"));
  EXPECT_EQ(read_file(served("b.txt")), "B");
}

// The write-then-rename of editors: a descriptor held on the replaced file
// must never write into the file that took its name, and one held on the
// moved file goes on writing it.
TEST_F(Mounted, DescriptorsHeldAcrossARenameOverKeepTheirFiles) {
  put("t", "old content");
  mount();
  int held = ::open(at("t").c_str(), O_RDWR);
  ASSERT_GE(held, 0) << std::strerror(errno);
  char buf[32] = {};
  ASSERT_EQ(::pread(held, buf, sizeof buf, 0), 11);

  int tmp = ::open(at("tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(tmp, 0) << std::strerror(errno);
  ASSERT_EQ(::write(tmp, "new ", 4), 4);
  auto mv = run_program({"mv", at("tmp").string(), at("t").string()});
  ASSERT_EQ(mv.status, 0) << mv.out;
  ASSERT_EQ(::write(tmp, "content", 7), 7) << std::strerror(errno);
  ::close(tmp);

  // Whatever the old descriptor does now stays with the old file.
  char again[32] = {};
  auto got = ::pread(held, again, sizeof again, 0);
  if (got < 0) {
    EXPECT_EQ(errno, ESTALE);
  } else {
    EXPECT_EQ(std::string(again, static_cast<size_t>(got)), "old content");
  }
  auto wrote = ::pwrite(held, "XXXXXXXXXXXXXXXXXXXX", 20, 0);
  if (wrote < 0) {
    EXPECT_EQ(errno, ESTALE);
  }
  ::close(held);

  EXPECT_EQ(read_file(at("t")), "new content");
  EXPECT_TRUE(served_as("t", "new content"));
  std::this_thread::sleep_for(1s);  // a stray upload of the old descriptor's write would land by now
  EXPECT_EQ(read_file(served("t")), "new content");
  EXPECT_EQ(read_file(at("t")), "new content");
}

// A file removed while open lives on in its descriptors: fstat answers it,
// with no link left, whether the file came from the server or was made here.
TEST_F(Mounted, AnOpenFileRemovedStillAnswersFstatWithNoLinks) {
  put("served", "from the server");
  mount();
  korvel_core::Fd made(::open(at("made").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(made) << std::strerror(errno);
  ASSERT_EQ(::write(made.get(), "made here", 9), 9);
  korvel_core::Fd listed(::open(at("served").c_str(), O_RDWR));
  ASSERT_TRUE(listed) << std::strerror(errno);
  for (auto [name, fd, content] : {std::tuple{"made", made.get(), std::string("made here")},
                                   std::tuple{"served", listed.get(), std::string("from the server")}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::unlink(at(name).c_str()), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(::pwrite(fd, "++", 2, static_cast<off_t>(content.size())), 2) << std::strerror(errno);
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size() + 2));
    char buf[64] = {};
    ASSERT_EQ(::pread(fd, buf, sizeof buf - 1, 0), static_cast<ssize_t>(content.size() + 2)) << std::strerror(errno);
    EXPECT_EQ(std::string(buf), content + "++");
  }
  EXPECT_EQ(::close(made.release()), 0);
  EXPECT_EQ(::close(listed.release()), 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(served("served")); }));
}

// Names as long as a folder entry holds open, read and write, whether
// listed by the server or made here and dropped from the cache since.
TEST_F(Mounted, TheLongestNamesOpen) {
  const std::string listed = std::string(247, 'l');
  const std::string longest = std::string(255, 'm');
  const std::string made = std::string(251, 'n') + ".txt";
  put(listed, "listed");
  put(longest, "longest");
  mount();
  EXPECT_EQ(read_file(at(listed)), "listed");
  EXPECT_EQ(read_file(at(longest)), "longest");
  write_file(at(made), "made here");
  ASSERT_TRUE(served_as(made, "made here"));
  remount();
  ASSERT_FALSE(fs::exists(dir / "data" / "cache" / made)) << "the restart keeps only what is owed";
  EXPECT_EQ(read_file(at(made)), "made here");
  write_file(at(longest), "longest, edited");
  EXPECT_TRUE(served_as(longest, "longest, edited"));
}

// A listing the server refuses is not an absent name: an append must not
// create an empty file over the server's.
TEST_F(Mounted, RefusedListingFailsTheLookupInsteadOfCreating) {
  put("f.txt", "server content");
  mount();
  server->inject("GET", "/api/files/ls", Fault{.status = 403});
  errno = 0;
  int fd = ::open(at("f.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(errno == EACCES || errno == EIO) << std::strerror(errno);
  if (fd >= 0) ::close(fd);
  EXPECT_FALSE(fs::exists(dir / "data" / "cache" / "f.txt"));
  EXPECT_EQ(read_file(at("f.txt")), "server content");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_file(served("f.txt")), "server content");
}

// The kernel fails a whole folder with EIO over one name past its limit, so
// such an entry, and a name given twice, must never reach it.
TEST_F(Mounted, OverlongAndRepeatedNamesLeaveTheFolderListable) {
  put("docs/a.txt", "a");
  mount();
  ASSERT_TRUE(fs::is_directory(at("docs")));  // the root is listed and stays fresh
  Fault answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = fmt::format(
      R"({{"status":"ok","results":[{{"name":"a.txt","type":"file","size":1}},{{"name":"{}","type":"file"}},)"
      R"({{"name":"b.txt","type":"file","size":1}},{{"name":"a.txt","type":"directory"}}]}})",
      std::string(5000, 'x'));
  server->inject("GET", "/api/files/ls", answer);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(at("docs"), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  EXPECT_FALSE(ec) << ec.message();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(fs::is_regular_file(at("docs/a.txt")));
}

// Whether the page holding the start of `file` is dirty in the page cache;
// none when the kernel does not say.
std::optional<bool> first_page_dirty(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  void* map = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  volatile char touch = *static_cast<const char*>(map);
  (void)touch;
  std::optional<bool> dirty;
  int pagemap = ::open("/proc/self/pagemap", O_RDONLY);
  int flags_fd = ::open("/proc/kpageflags", O_RDONLY);
  std::uint64_t entry = 0, flags = 0;
  auto index = reinterpret_cast<std::uintptr_t>(map) / static_cast<std::uintptr_t>(page);
  if (pagemap >= 0 && flags_fd >= 0 &&
      ::pread(pagemap, &entry, 8, static_cast<off_t>(index * 8)) == 8 && (entry >> 63) != 0) {
    std::uint64_t pfn = entry & ((1ULL << 55) - 1);
    if (pfn != 0 && ::pread(flags_fd, &flags, 8, static_cast<off_t>(pfn * 8)) == 8) dirty = (flags >> 4) & 1;
  }
  if (pagemap >= 0) ::close(pagemap);
  if (flags_fd >= 0) ::close(flags_fd);
  ::munmap(map, static_cast<size_t>(page));
  return dirty;
}

TEST_F(Mounted, FsyncWritesTheCacheCopyToDisk) {
  mount();
  int fd = ::open(at("synced.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string data(8192, 's');
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  auto copy = dir / "data" / "cache" / "synced.txt";
  auto before = first_page_dirty(copy);
  if (!before) GTEST_SKIP() << "the kernel does not show page flags here";
  if (!*before) GTEST_SKIP() << "writeback got to the cache copy first";
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(first_page_dirty(copy), std::optional<bool>(false)) << "fsync left the cache copy's pages dirty";
  ::close(fd);
}

// Holds the server's answer after its first bytes until the test lets go.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 60s, [&] { return open; });
  }
};

TEST_F(Mounted, LargeFileIsReadWhileItStreamsIn) {
  const std::string content = korvel_test::random_bytes(24 << 20, 7);
  put("big.bin", content);
  mount();
  auto gate = std::make_shared<Gate>();
  server->inject("GET", "/api/files/cat", Fault{.pause_after = 1 << 20, .resume = [gate] { gate->wait(); }});

  int fd = ::open(at("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto first = std::async(std::launch::async, [fd] {
    std::string head(64 << 10, '\0');
    auto n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return head;
  });
  bool early = first.wait_for(30s) == std::future_status::ready;
  gate->release();
  EXPECT_TRUE(early) << "the first bytes waited for the whole download";
  EXPECT_EQ(first.get(), content.substr(0, 64 << 10));

  // Each read comes back whole until the end: a short answer from a
  // download still running would end the file there for the kernel.
  std::string all;
  std::vector<char> buf((1 << 20) + 4097);
  for (;;) {
    auto n = ::read(fd, buf.data(), buf.size());
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    all.append(buf.data(), static_cast<size_t>(n));
    if (all.size() < content.size()) {
      ASSERT_EQ(static_cast<size_t>(n), buf.size()) << "short read at " << all.size();
    }
  }
  ::close(fd);
  EXPECT_EQ(all.size(), content.size());
  EXPECT_TRUE(all == content) << "the bytes read differ from the server's";
}

// What one open and reads to the end got: the bytes, or the errno that
// ended them.
struct ReadOut {
  int error = 0;
  std::string bytes;
};

ReadOut read_through(const fs::path& p) {
  ReadOut out;
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return {errno, {}};
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      out.error = errno;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Answers that are not the file: one that declares less than the file's
// length (and sends only that), and bodies cut off mid-way. Met once, the
// reader gets the file all the same; met every time, the reader gets EIO
// (never "no such file"), and nothing of the broken answers stays: once the
// server answers well, the next read gets the whole file, and no part file
// or download is left.
TEST_F(Mounted, BrokenDownloadsGiveTheFileOrEioAndLeaveNothingBehind) {
  const std::string content = korvel_test::random_bytes(50'000, 13);
  struct Case {
    const char* what;
    bool short_length;  // else cut after 20,000 bytes
    bool every_time;
  };
  const Case cases[] = {
      {"declared length short once", true, false},
      {"declared length short every time", true, true},
      {"body cut once", false, false},
      {"body cut every time", false, true},
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    names.push_back("broken" + std::to_string(i) + ".bin");
    put(names.back(), content);
  }
  mount();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& name = names[i];
    SCOPED_TRACE(c.what);
    struct ::stat meta {};
    ASSERT_EQ(::stat(served(name).c_str(), &meta), 0);
    // A whole answer of its own kind (Content-Length: 10), of the file's
    // version: its time is the file's.
    const Fault short_length{
        .status = 200,
        .body = content.substr(0, 10),
        .headers = {{"Last-Modified", korvel_core::remote::quorvanta::http_date::format(
                                          std::chrono::system_clock::from_time_t(meta.st_mtim.tv_sec))}}};
    const Fault cut{.truncate_after = 20'000};
    for (int n = 0; n < (c.every_time ? 20 : 1); ++n)
      server->inject("GET", "/api/files/cat", c.short_length ? short_length : cut);

    const auto got = read_through(at(name));
    if (c.every_time) {
      EXPECT_EQ(got.error, EIO) << std::strerror(got.error);
    } else {
      EXPECT_EQ(got.error, 0) << std::strerror(got.error);
      EXPECT_EQ(got.bytes.size(), content.size());
      EXPECT_TRUE(got.bytes == content) << "the bytes read differ from the server's";
    }

    server->clear_faults();
    const auto again = read_through(at(name));
    EXPECT_EQ(again.error, 0) << std::strerror(again.error);
    EXPECT_EQ(again.bytes.size(), content.size());
    EXPECT_TRUE(again.bytes == content) << "the bytes read after the server recovered differ from its file";
    ASSERT_EQ(::stat(at(name).c_str(), &meta), 0);
    EXPECT_EQ(meta.st_size, static_cast<off_t>(content.size()));

    auto engine = adapter->engine();
    EXPECT_TRUE(eventually([&] {
      for (const auto& t : engine->activity()->snapshot().transfers)
        if (t.state.running()) return false;
      auto& readers = engine->transfers().readers;
      std::lock_guard lock(readers.mutex);
      return readers.map.empty();
    })) << "a download still runs";
    for (const auto& e : fs::recursive_directory_iterator(dir / "data" / "cache"))
      EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

// A file already in the cache is served from its copy: whole, in pieces of
// every size up to the largest request the kernel sends (O_DIRECT passes
// each read on as it is), at offsets off any boundary, and short only at the
// end. Each read is one call that must come back whole: the kernel takes a
// short answer for the end of the file, so a reply that stops early (a
// partial splice, say) shows here as a short count or as a file that
// suddenly ends.
TEST_F(Mounted, CachedFileReadsMatchAtAnyOffsetAndSize) {
  const std::string content = korvel_test::random_bytes((6 << 20) + 123, 11);
  put("cached.bin", content);
  mount();
  ASSERT_TRUE(read_file(at("cached.bin")) == content);

  struct Case {
    bool direct;
    off_t off;
    size_t size;
  };
  const off_t end = static_cast<off_t>(content.size());
  const Case cases[] = {
      {false, 0, 4 << 20},         {false, 4097, 128 << 10},     {false, 12345, (1 << 20) + 4097},
      {false, end - 5, 1 << 20},   {true, 0, 1 << 20},           {true, 1, 1 << 20},
      {true, (1 << 20) - 7, 300000}, {true, 3 << 20, (1 << 20) + 4096}, {true, 4095, 777777},
      {true, end - 5, 1 << 20},    {true, end, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "direct=" << c.direct << " off=" << c.off << " size=" << c.size);
    int fd = ::open(at("cached.bin").c_str(), O_RDONLY | (c.direct ? O_DIRECT : 0));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string got(c.size, '\0');
    auto n = ::pread(fd, got.data(), c.size, c.off);
    ::close(fd);
    ASSERT_GE(n, 0) << std::strerror(errno);
    got.resize(static_cast<size_t>(n));
    const auto from = std::min(static_cast<size_t>(c.off), content.size());
    const auto want = content.substr(from, c.size);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes read differ from the server's";
  }

  // Whole-file passes with large buffers, one open at a time and two
  // readers at once, so replies of several requests are in flight together.
  auto pass = [&](size_t chunk) {
    int fd = ::open(at("cached.bin").c_str(), O_RDONLY);
    if (fd < 0) return std::string("open failed");
    std::string all;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      all.append(buf.data(), static_cast<size_t>(n));
      if (static_cast<size_t>(n) < chunk && all.size() < content.size()) break;  // short mid-file
    }
    ::close(fd);
    return all;
  };
  for (size_t chunk : {size_t{1} << 20, size_t{(1 << 20) + 4097}, size_t{65537}}) {
    SCOPED_TRACE(::testing::Message() << "chunk=" << chunk);
    auto other = std::async(std::launch::async, pass, chunk);
    auto got = pass(chunk);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    auto got_other = other.get();
    EXPECT_EQ(got_other.size(), content.size());
    EXPECT_TRUE(got_other == content);
  }
}

// Writes of up to the largest request and past it, at offsets that cross
// request and page boundaries, over the file's end and into a hole, through
// the kernel's pages and direct, then several writers at once, each with
// more writes in flight than the request loop keeps buffers for: every byte
// lands where it was written, in the mount and on the server. A write's
// bytes reach the cache in the buffer the request loop read them into, so
// a buffer reused too early would show here as another write's bytes.
TEST_F(Mounted, LargeWritesAtAnyOffsetLandWhole) {
  std::string model = korvel_test::random_bytes((3 << 20) + 5, 21);
  put("big.bin", model);
  mount();

  struct Case {
    bool direct;
    off_t off;
    size_t size;
  };
  const off_t end = static_cast<off_t>(model.size());
  const Case cases[] = {
      {false, 0, 1 << 20},         {false, 777, 1 << 20},          {false, (1 << 20) - 3, (1 << 20) + 7},
      {false, 3, 10},              {false, end - 5, (2 << 20) + 4097}, {false, (6 << 20) + 12345, (3 << 20) + 1},
      {true, 4096, 1 << 20},       {true, (2 << 20) + 1, 777777},  {true, (5 << 20) - 1, (1 << 20) + 2},
  };
  int seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "direct=" << c.direct << " off=" << c.off << " size=" << c.size);
    const std::string bytes = korvel_test::random_bytes(c.size, seed++);
    const int fd = ::open(at("big.bin").c_str(), O_WRONLY | (c.direct ? O_DIRECT : 0));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto n = ::pwrite(fd, bytes.data(), bytes.size(), c.off);
    ::close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    const auto off = static_cast<size_t>(c.off);
    if (model.size() < off + bytes.size()) model.resize(off + bytes.size(), '\0');
    model.replace(off, bytes.size(), bytes);
  }
  ASSERT_TRUE(read_file(at("big.bin")) == model) << "the mount does not hold what was written";

  // Eight writers, each over its own 2 MiB in writes of 1 MiB + 1 byte and
  // 4095 bytes by turns.
  constexpr int writers = 8;
  constexpr size_t region = 2 << 20;
  std::vector<std::string> regions;
  for (int w = 0; w < writers; ++w) regions.push_back(korvel_test::random_bytes(region, 200 + w));
  std::vector<std::future<bool>> done;
  for (int w = 0; w < writers; ++w) {
    done.push_back(std::async(std::launch::async, [&, w] {
      const int fd = ::open(at("big.bin").c_str(), O_WRONLY);
      if (fd < 0) return false;
      bool whole = true;
      const auto base = static_cast<size_t>(w) * region;
      for (size_t pos = 0, turn = 0; pos < region && whole; ++turn) {
        const size_t size = std::min(region - pos, turn % 2 ? size_t{4095} : size_t{(1 << 20) + 1});
        whole = ::pwrite(fd, regions[w].data() + pos, size, static_cast<off_t>(base + pos)) ==
                static_cast<ssize_t>(size);
        pos += size;
      }
      return ::close(fd) == 0 && whole;
    }));
  }
  for (auto& d : done) EXPECT_TRUE(d.get());
  for (int w = 0; w < writers; ++w) model.replace(static_cast<size_t>(w) * region, region, regions[w]);

  EXPECT_TRUE(read_file(at("big.bin")) == model) << "the mount does not hold what was written";
  EXPECT_TRUE(served_as("big.bin", model)) << "the server does not hold what was written";
}

// Thumbnail generators see images as the server's preview and nothing else;
// nothing is downloaded for them.
TEST_F(Mounted, ThumbnailersGetPreviewsOfImagesOnly) {
  put("pic.JPG", std::string(3000, 'p'));
  put("notes.txt", "private");
  put("odd.jp", "x");
  mount();
  auto tool = dir / "bin" / "tumblerd";  // a reader by the name of a thumbnailer
  fs::create_directories(tool.parent_path());
  fs::copy_file("/bin/cat", tool);
  server->clear_requests();

  auto preview = run_program({tool.string(), at("pic.JPG").string()});
  EXPECT_EQ(preview.status, 0) << preview.out;
  EXPECT_EQ(preview.out, std::string("\x89PNG\r\n\x1a\n") + "pic.JPG");
  for (const char* name : {"notes.txt", "odd.jp"}) {
    auto refused = run_program({tool.string(), at(name).string()});
    EXPECT_NE(refused.status, 0) << name;
    EXPECT_NE(refused.out.find("Permission denied"), std::string::npos) << refused.out;
  }
  for (const auto& r : server->requests()) {
    if (r.path == "/api/files/cat") {
      EXPECT_EQ(r.param("thumbnail"), "true") << "a thumbnailer caused a download";
    }
  }
  EXPECT_FALSE(fs::exists(dir / "data" / "cache" / "pic.JPG"));
  // Anyone else reads the file itself.
  EXPECT_EQ(read_file(at("notes.txt")), "private");
}

// The number of `path`'s file; 0 when it cannot be stat'ed.
ino_t ino_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The number readdir gives for `name` in `dir`; 0 when it is not listed.
ino_t listed_ino(const fs::path& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  ino_t found = 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name == name) found = e->d_ino;
  }
  ::closedir(d);
  return found;
}

// Programs that remember inode numbers (archivers, build tools, version
// control, find -samefile) must find the same file under the same number
// after the kernel let go of it: when memory was short, and after a rename.
// The upload's report on the change stream makes the kernel ask for the
// entry again, and the answer is the same number.
TEST_F(Mounted, AFileKeepsItsNumberWhenTheKernelForgetsItAndThroughARename) {
  mount(true);
  ASSERT_TRUE(eventually([&] { return server->open_streams() > 0; }));
  auto forgotten = [&](ino_t n) {
    return wire->with_table([&](const korvel_linux::wire::InodeTable& t) { return t.lookups(n) == 0; });
  };
  // Unused entries and inodes leave the kernel's caches, as under memory
  // pressure: the kernel forgets every number no one has open.
  auto drop_caches = [] {
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = ::write(fd, "2", 1) == 1;
    ::close(fd);
    return done;
  };

  write_file(at("new.txt"), "content");
  auto first = ino_of(at("new.txt"));
  ASSERT_NE(first, 0u) << std::strerror(errno);
  ASSERT_TRUE(served_as("new.txt", "content"));
  EXPECT_EQ(ino_of(at("new.txt")), first) << "after the upload";
  ASSERT_TRUE(eventually([&] { return drop_caches() && forgotten(first); })) << "the kernel kept the entry";
  EXPECT_EQ(ino_of(at("new.txt")), first) << "after the kernel dropped the entry";

  ASSERT_EQ(::rename(at("new.txt").c_str(), at("moved.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(ino_of(at("moved.txt")), first) << "at the new name";
  EXPECT_EQ(listed_ino(mnt, "moved.txt"), first) << "as the folder lists it";
  ASSERT_TRUE(eventually([&] { return drop_caches() && forgotten(first); })) << "the kernel kept the entry";
  EXPECT_EQ(ino_of(at("moved.txt")), first) << "after the kernel dropped the renamed entry";
  EXPECT_EQ(read_file(at("moved.txt")), "content");
}

// A thread whose working folder is its own, as a shell's in a folder of the
// mount is: the rest of the test process keeps its own.
class WorkingIn {
 public:
  explicit WorkingIn(const fs::path& folder) {
    std::promise<int> entered;
    auto done = entered.get_future();
    thread_ = std::thread([this, folder, entered = std::move(entered)]() mutable {
      if (::unshare(CLONE_FS) != 0 || ::chdir(folder.c_str()) != 0) {
        entered.set_value(errno);
        return;
      }
      entered.set_value(0);
      std::unique_lock lock(mutex_);
      for (;;) {
        cv_.wait(lock, [&] { return job_ || leaving_; });
        if (job_) {
          auto job = std::exchange(job_, nullptr);
          lock.unlock();
          job();
          lock.lock();
          continue;
        }
        break;
      }
    });
    entered_ = done.get();
  }
  ~WorkingIn() {
    {
      std::lock_guard lock(mutex_);
      leaving_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // 0, or why the thread could not enter the folder.
  int entered() const { return entered_; }

  // Where the thread works, as getcwd(3) answers, or the error.
  std::string where() {
    return run([] {
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf)) return std::string(buf);
      return std::string("getcwd: ") + std::strerror(errno);
    });
  }
  // The contents of `name` read from the working folder, or the error.
  std::string read(const std::string& name) {
    return run([&] {
      std::error_code ec;
      if (!fs::exists(name, ec)) return name + ": " + (ec ? ec.message() : std::string("missing"));
      return read_file(name);
    });
  }

 private:
  std::string run(std::function<std::string()> what) {
    std::packaged_task<std::string()> task(std::move(what));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      job_ = [&task] { task(); };
    }
    cv_.notify_all();
    return result.get();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool leaving_ = false;
  int entered_ = 0;
  std::thread thread_;
};

// A shell, an editor or a build working in a folder of the mount keeps it
// while the server reports changes in it: the echo of the mount's own
// upload, another client's new file there, a report of the folder itself.
// Each report makes the kernel ask again; the folder is the same, so the
// process still knows where it is and finds its files.
TEST_F(Mounted, AWorkingFolderOutlivesTheServersReportsOfChangesInIt) {
  put("w/start.txt", "start");
  mount();
  // The mount's own watch, which tells the test what it handed to the
  // kernel's notices.
  struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::multiset<std::string> paths;
  };
  auto heard = std::make_shared<Heard>();
  const auto& engine = adapter->engine();
  watch.emplace(engine->runtime(), engine->remote(),
                adapter->watch([heard, wire = wire, notifier = session->notifier()](
                                   korvel_core::engine::RemoteChanges changes) {
                  korvel_linux::wire::MountFs::invalidate(*wire, *notifier, changes);
                  std::lock_guard lock(heard->mutex);
                  for (const auto& p : changes.paths) heard->paths.insert(p.str());
                  heard->cv.notify_all();
                }));
  ASSERT_TRUE(eventually([&] { return server->open_streams() > 0; }));
  // Until the report of `path` has gone to the kernel.
  auto reported = [&](const std::string& path) {
    std::unique_lock lock(heard->mutex);
    if (!heard->cv.wait_for(lock, 30s, [&] { return heard->paths.contains(path); })) return false;
    heard->paths.erase(heard->paths.find(path));
    lock.unlock();
    session->notifier()->settle();
    return true;
  };

  const auto folder = ino_of(at("w"));
  ASSERT_NE(folder, 0u);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reported;  // the path the server reports
  };
  const Case cases[] = {
      {"the echo of the mount's own upload",
       [&] {
         write_file(at("w/own.txt"), "own");
         ASSERT_TRUE(served_as("w/own.txt", "own"));
       },
       "w/own.txt"},
      {"another client's new file", [&] { put("w/theirs.txt", "theirs"); }, "w/theirs.txt"},
      {"a report of the folder itself", [&] { server->emit_change("touch", "w", std::nullopt); }, "w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkingIn shell(at("w"));
    ASSERT_EQ(shell.entered(), 0) << std::strerror(shell.entered());
    c.change();
    ASSERT_TRUE(reported(c.reported)) << "never reported";
    EXPECT_EQ(shell.where(), at("w").string());
    EXPECT_EQ(shell.read("start.txt"), "start");
    EXPECT_EQ(ino_of(at("w")), folder);
  }
  EXPECT_EQ(read_file(at("w/theirs.txt")), "theirs");
}

// The everyday form of the above: a shell that enters a clone on the mount,
// changes a file and commits, round after round, while the uploads of each
// commit come back on the change stream.
TEST_F(Mounted, CommitsInARepositoryOnTheMountKeepTheirWorkingFolder) {
  const fs::path origin = dir / "origin";
  fs::create_directories(origin / "src");
  write_file(origin / "notes.txt", "0\n");
  write_file(origin / "src" / "main.c", "int main(void) { return 0; }\n");
  const std::string who = "-c user.name=korvel -c user.email=korvel@localhost";
  auto in_origin = run_program({"sh", "-c", "git init -q && git add -A && git " + who + " commit -qm start"}, origin);
  ASSERT_EQ(in_origin.status, 0) << in_origin.out;
  mount(true);
  ASSERT_TRUE(eventually([&] { return server->open_streams() > 0; }));
  auto cloned = run_program({"git", "clone", "-q", origin.string(), "repo"}, mnt);
  ASSERT_EQ(cloned.status, 0) << cloned.out;

  std::vector<std::string> failed;
  for (int round = 1; round <= 20; ++round) {
    const auto ran = run_program({"sh", "-c",
                                  fmt::format("cd repo && echo {0} >> notes.txt && git add -A && git {1} commit -qm "
                                              "'round {0}'",
                                              round, who)},
                                 mnt);
    if (ran.status != 0) failed.push_back(fmt::format("round {}: {}", round, ran.out));
  }
  EXPECT_TRUE(failed.empty()) << lines(failed);
  const auto log = run_program({"git", "-C", at("repo").string(), "rev-list", "--count", "HEAD"});
  EXPECT_EQ(log.out, "21\n");
}

// The listing cache's clock stands still, so only the change stream can make
// the mount show the server's new state.
TEST_F(Mounted, ServerChangesShowWithoutWaitingForTheListingToExpire) {
  put("a.txt", "1");
  auto frozen = std::make_shared<korvel_core::async::clock::ManualClock>();
  mount(true, frozen);
  ASSERT_EQ(run_program({"ls", "-f", mnt.string()}).out, lines({".", "..", "a.txt"}));
  ASSERT_EQ(fs::file_size(at("a.txt")), 1u);
  ASSERT_TRUE(eventually([&] { return server->open_streams() > 0; }));

  put("b.txt", "new");
  write_file(served("a.txt"), "12345");
  EXPECT_TRUE(eventually([&] { return run_program({"ls", "-f", mnt.string()}).out == lines({".", "..", "a.txt", "b.txt"}); }));
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(at("a.txt"), ec) == 5u;
  }));
  EXPECT_EQ(read_file(at("a.txt")), "12345");
}

// An open that fetches another client's newer, longer version tells the
// kernel that the size it holds (0: the file was emptied here) is stale, and
// the first read must read the new version whole. Each round is one chance
// for the fetch's landing, told to the kernel from the notifier's thread, to
// cross the kernel's question for the size: the kernel then drops the
// answer, and the read ends at the size it held.
TEST_F(Mounted, TheFirstReadAfterAnOpenThatFetchesALongerVersionReadsItWhole) {
  constexpr int rounds = 12;
  const auto name = [](int round) { return fmt::format("x{}", round); };
  for (int round = 0; round < rounds; ++round) put(name(round), "first");
  mount(true);
  ASSERT_TRUE(eventually([&] { return server->open_streams() > 0; }));
  const korvel_linux::adapter::fs::Fs names(adapter);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string x = name(round);
    ASSERT_EQ(read_file(at(x)), "first");
    ASSERT_EQ(::truncate(at(x).c_str(), 0), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(at(x).c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(st.st_size, 0);
    ASSERT_TRUE(served_as(x, ""));
    settle();
    // Learnt by the mount, not asked by the kernel, which holds 0.
    const std::string theirs = fmt::format("theirs, round {}: {}", round, std::string(100 + round, 'v'));
    write_file(served(x), theirs);
    ASSERT_TRUE(eventually([&] {
      auto attr = names.attr(korvel_core::path::RelPath(x));
      return attr && *attr && (*attr)->size == theirs.size();
    }));
    EXPECT_EQ(read_file(at(x)), theirs);
  }
}

// The folders beside the cache folder that a start set the cache aside to.
std::vector<fs::path> caches_set_aside(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("cache.")) out.push_back(e.path());
  return out;
}

// The files of the server's folder that are conflicted copies of `name`.
std::vector<std::string> conflicted_copies(const fs::path& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(fs::path(name).stem().string() + " (conflicted copy"))
      out.push_back(e.path().filename().string());
  return out;
}

// Edits made while the server took no upload, a clean stop, and the ledger
// file deleted: no journal vouches for the cache's files any more, so the
// next start sets the cache aside, with the edits' bytes, instead of pruning
// it, and says where. The first start, with nothing cached, sets nothing
// aside and says nothing of it.
TEST_F(Mounted, EditsQueuedWhenTheLedgerIsDeletedAreSetAsideNotPruned) {
  put("a.txt", "server a");
  put("b.txt", "server b");
  put("d/c.txt", "server c");
  korvel_core::log::Capture log;
  auto cache_warnings = [&] {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.level <= korvel_core::log::Level::Warn && r.message.find("cache") != std::string::npos)
        out.push_back(r.message);
    return out;
  };
  mount();
  EXPECT_TRUE(caches_set_aside(dir / "data").empty());
  EXPECT_EQ(cache_warnings(), std::vector<std::string>{});

  for (int i = 0; i < 50; ++i) server->inject("POST", "/api/files/cat", Fault{.status = 503});
  const std::map<std::string, std::string> edits{{"a.txt", "edit a"},   {"b.txt", "edit b"},
                                                 {"d/c.txt", "edit c"}, {"new1.txt", "new 1"},
                                                 {"new2.txt", "new 2"}, {"d/new3.txt", "new 3"}};
  for (const auto& [rel, content] : edits) write_file(at(rel), content);
  // Each upload was tried and refused.
  EXPECT_TRUE(eventually([&] {
    std::set<std::string> tried;
    for (const auto& r : server->requests())
      if (r.method == "POST" && r.path == "/api/files/cat") tried.insert(r.param("path").value_or(""));
    return tried.size() == edits.size();
  }));
  stop();
  ASSERT_TRUE(fs::remove(dir / "data" / "korvel.db"));

  mount();
  const auto aside = caches_set_aside(dir / "data");
  ASSERT_EQ(aside.size(), 1u) << "the cache was pruned";
  for (const auto& [rel, content] : edits) EXPECT_EQ(read_file(aside[0] / rel), content) << rel;
  EXPECT_EQ(cache_warnings(),
            std::vector<std::string>{
                "the ledger was created afresh beside a cache holding files; moving the cache to " +
                aside[0].string() + " instead of pruning it"});
}

// An upload the server stored while its answer was lost (the client stopped
// before reading it) is replayed at the next start with the precondition of
// the version before it, which fails. Our own content found on the server is
// no conflict; content another client put there meanwhile still is.
TEST_F(Mounted, AnUploadStoredWhoseAnswerWasLostMakesNoConflictedCopyAfterARestart) {
  struct Case {
    const char* name;
    bool edit;                         // else a new file
    std::optional<std::string> other;  // another client's content, put after ours
  };
  const std::string mine = "edited here";
  const Case cases[] = {
      {"edit.txt", true, std::nullopt},
      {"edit-same-size.txt", true, "EDITED HERE"},
      {"edit-other-size.txt", true, "edited elsewhere"},
      {"new.txt", false, std::nullopt},
      {"new-same-size.txt", false, "EDITED HERE"},
      {"new-other-size.txt", false, "made elsewhere"},
  };
  for (const auto& c : cases) {
    if (!c.edit) continue;
    put(c.name, "original");
    fs::last_write_time(served(c.name), fs::file_time_type::clock::from_sys(
                                            std::chrono::system_clock::from_time_t(1'600'000'000)));
  }
  korvel_core::log::Capture log;
  mount();
  for (const auto& c : cases) {
    if (c.edit) {
      ASSERT_EQ(read_file(at(c.name)), "original");
    }
  }

  for (std::size_t i = 0; i < std::size(cases); ++i)
    server->inject("POST", "/api/files/cat", Fault{.hang_up_after_store = true});
  for (const auto& c : cases) write_file(at(c.name), mine);
  for (const auto& c : cases) EXPECT_TRUE(served_as(c.name, mine)) << c.name;
  ASSERT_TRUE(eventually([&] {
    std::size_t failed = 0;
    for (const auto& r : log.records())
      failed += r.level == korvel_core::log::Level::Error && r.message.starts_with("replay ");
    return failed == std::size(cases);
  })) << "every upload failed for want of an answer";
  for (const auto& c : cases)
    if (c.other) write_file(served(c.name), *c.other);
  stop();

  mount();
  ASSERT_TRUE(eventually([&] { return adapter->engine()->pending() == 0; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copies = conflicted_copies(dir / "server", c.name);
    if (c.other) {
      EXPECT_EQ(read_file(served(c.name)), *c.other);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(served(copies[0])), mine);
    } else {
      EXPECT_EQ(copies, std::vector<std::string>{});
      EXPECT_EQ(read_file(served(c.name)), mine);
      EXPECT_EQ(read_file(at(c.name)), mine);
    }
  }
}

TEST_F(Mounted, MountOnAMissingFolderFailsAndLeavesNothing) {
  auto made = korvel_linux::adapter::Adapter::make(rt.handle(), remote, dir / "data");
  ASSERT_TRUE(made);
  adapter = *made;
  auto started = korvel_linux::session::Mount::start(korvel_linux::wire::MountFs(adapter), dir / "nowhere");
  ASSERT_FALSE(started);
  EXPECT_GT(started.error().code(), 0);
  EXPECT_FALSE(is_mounted(dir / "nowhere"));
}

TEST_F(Mounted, UnmountsCleanly) {
  mount();
  ASSERT_TRUE(is_mounted(mnt));
  EXPECT_FALSE(session->ended());
  auto done = unmount();
  EXPECT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(session->ended());
  EXPECT_FALSE(is_mounted(mnt));
  EXPECT_TRUE(unmount()) << "a second unmount does nothing";
}

TEST_F(Mounted, UnmountFromOutsideEndsTheSession) {
  mount();
  auto ran = run_program({"fusermount3", "-u", mnt.string()});
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_TRUE(eventually([&] { return session->ended(); }));
  EXPECT_FALSE(is_mounted(mnt));
  session->join();
  EXPECT_TRUE(unmount());
}

TEST_F(Mounted, UnmountsWithAProcessWorkingInside) {
  put("d/f.txt", "x");
  mount();
  pid_t pid = 0;
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto inside = at("d").string();
    posix_spawn_file_actions_addchdir_np(&actions, inside.c_str());
    char sleep_[] = "sleep", secs[] = "60";
    char* argv[] = {sleep_, secs, nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == at("d");
  }));
  auto done = unmount();
  EXPECT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(session->ended());
  EXPECT_FALSE(is_mounted(mnt));
}

}  // namespace
}  // namespace korvel_test
