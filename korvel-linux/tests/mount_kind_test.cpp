// Names that change kind on a real mount: a file removed and a folder made
// under its name, or a folder removed and a file written in its place, at
// any pace, over the test server and over a real sshd. Each case ends with
// the server holding what the mount shows and nothing left in the journal,
// and the same again after a restart over the same data folder.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "korvel_core/async/mutex.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/engine/scheduler.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_linux/adapter/deletes.hpp"
#include "korvel_linux/adapter/io_hook.hpp"
#include "support/case_names.hpp"
#include "support/eventually.hpp"
#include "support/folder_tree.hpp"
#include "support/mount_fixture.hpp"
#include "support/pause.hpp"
#include "support/run_once_at.hpp"
#include "support/sftp_backend.hpp"
#include "support/sql_rows.hpp"
#include "support/test_user.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Over { Http, Sftp };

std::string over_name(Over over) { return over == Over::Http ? "Http" : "Sftp"; }

// "d/ d/f=text n=": folders end in "/", files carry their content after "=".
FolderTree tree_from(std::string_view text) {
  FolderTree tree;
  while (!text.empty()) {
    const auto space = text.find(' ');
    const std::string_view item = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (item.empty()) continue;
    if (item.ends_with('/')) {
      tree.folders.emplace(item.substr(0, item.size() - 1));
      continue;
    }
    const auto eq = item.find('=');
    tree.files.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return tree;
}

std::string differences(const FolderTree& expected, const FolderTree& actual) {
  std::string out;
  for (const auto& d : tree_diff(expected, actual)) out += "\n  " + d.text;
  return out;
}

// The errno of a call that sets it, 0 when it succeeded.
int answer(int rc) { return rc < 0 ? errno : 0; }

int save(const fs::path& p, const std::string& content, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const int err = whole ? 0 : errno;
  return ::close(fd) != 0 && err == 0 ? errno : err;
}

int list(const fs::path& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return errno;
  errno = 0;
  while (::readdir(d)) {
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

// The mount over the test server or over a real sshd, whose folder then
// stands for the server's.
class KindFixture : public MountFixture {
 protected:
  // False when the server cannot be had (SFTP needs the test user).
  bool serve(Over over) {
    over_ = over;
    if (over == Over::Http) return true;
    if (!test_user()) return false;
    sftp.emplace();
    remote = std::make_shared<const korvel_core::remote::Remote>(
        korvel_core::remote::Remote::Backend(sftp->sftp()));
    return true;
  }
  // The mount goes before the sshd it talks to.
  void TearDown() override {
    if (sftp) sftp->server().continue_connections();
    stop();
  }

  fs::path server_root() const { return over_ == Over::Http ? served("") : sftp->at(""); }

  // Lets the folder removals the mount queues reach the journal and the
  // scheduler push everything, and waits until it reports idle.
  void settle() {
    ASSERT_TRUE(eventually([&] {
      auto guard = adapter->deletes()->lock->lock();
      return adapter->deletes()->queue.dirs().empty();
    })) << "the queued folder removals did not reach the journal";
    MountFixture::settle();
  }

  // The server, the mount and the journal agree on `expected`, and do again
  // after a restart over the same data folder.
  void expect_agreement(const FolderTree& expected) {
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      settle();
      const FolderTree server = scan_tree(server_root());
      EXPECT_TRUE(tree_diff(expected, server).empty()) << "server:" << differences(expected, server);
      const FolderTree mounted = scan_tree(mnt);
      EXPECT_TRUE(tree_diff(expected, mounted).empty()) << "mount:" << differences(expected, mounted);
      EXPECT_EQ(adapter->engine()->unsent(), 0u);
      // A retired plan's row leaves the database a moment later, with the
      // writes left for after the state lock.
      const auto journal = [&] { return sql_rows(dir / "data" / "korvel.db", "SELECT op, path FROM journal"); };
      EXPECT_TRUE(eventually([&] { return journal().empty(); }))
          << "nothing may be left to replay: " << fmt::format("{}", fmt::join(journal(), ", "));
    };
    check("settled");
    stop();
    mount();
    check("after a restart");
  }

  Over over_ = Over::Http;
  std::optional<SftpBackend> sftp;
};

// What a step does to its path, as a program would.
enum class Do {
  Write,       // open(O_CREAT | O_TRUNC) and write `text`
  Create,      // open(O_CREAT), no O_EXCL
  CreateExcl,  // open(O_CREAT | O_EXCL)
  Remove,      // unlink
  Mkdir,
  Rmdir,
  Rename,  // to `text`
  Chmod,
  List,    // opendir and readdir to the end
  Settle,  // until the journal is empty, as a pause of a second would
};

const char* verb(Do what) {
  switch (what) {
    case Do::Write: return "write";
    case Do::Create: return "open(O_CREAT)";
    case Do::CreateExcl: return "open(O_CREAT | O_EXCL)";
    case Do::Remove: return "unlink";
    case Do::Mkdir: return "mkdir";
    case Do::Rmdir: return "rmdir";
    case Do::Rename: return "rename";
    case Do::Chmod: return "chmod";
    case Do::List: return "list";
    case Do::Settle: return "settle";
  }
  return "?";
}

struct Step {
  Do what;
  const char* path = "";
  const char* text = "";
  int answer = 0;  // the errno the step must meet, 0 for success
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  const char* end;  // the tree as `tree_from` reads it
};

const std::vector<Sequence>& sequences() {
  static const std::vector<Sequence> all = {
      {"a file sent, removed, and a folder made in its place",
       {{Do::Write, "n", "1"}, {Do::Settle}, {Do::Remove, "n"}, {Do::Mkdir, "n"}, {Do::Write, "n/inner", "2"}},
       "n/ n/inner=2"},
      {"a file not yet sent, removed, and a folder made in its place that is at once used",
       {{Do::Write, "n", "1"},
        {Do::Remove, "n"},
        {Do::Mkdir, "n"},
        {Do::List, "n"},
        {Do::Chmod, "n"},
        {Do::Rmdir, "n"},
        {Do::Mkdir, "n"}},
       "n/"},
      {"a folder made where a file was, filled, and its parent removed",
       {{Do::Mkdir, "d"},
        {Do::Write, "d/f", ""},
        {Do::Remove, "d/f"},
        {Do::Mkdir, "d/f"},
        {Do::Write, "d/f/x", "precious"},
        {Do::Rmdir, "d", "", ENOTEMPTY},
        {Do::Rmdir, "d/f", "", ENOTEMPTY}},
       "d/ d/f/ d/f/x=precious"},
      {"a file made over a folder made where a file was",
       {{Do::Write, "n", "1"},
        {Do::Settle},
        {Do::Remove, "n"},
        {Do::Mkdir, "n"},
        {Do::CreateExcl, "n", "", EEXIST},
        {Do::Create, "n", "", EISDIR},
        {Do::Mkdir, "n", "", EEXIST}},
       "n/"},
      {"a file sent, moved away, and a folder made in its place",
       {{Do::Write, "n", "1"}, {Do::Settle}, {Do::Rename, "n", "m"}, {Do::Mkdir, "n"}, {Do::Write, "n/x", "2"}},
       "m=1 n/ n/x=2"},
      {"a file saved over another, removed, and a folder made in its place",
       {{Do::Write, "n", "1"},
        {Do::Write, "m", "2"},
        {Do::Settle},
        {Do::Rename, "m", "n"},
        {Do::Remove, "n"},
        {Do::Mkdir, "n"}},
       "n/"},
      {"a folder sent, emptied, removed, and a file written in its place",
       {{Do::Mkdir, "n"}, {Do::Write, "n/x", "1"}, {Do::Settle}, {Do::Remove, "n/x"}, {Do::Rmdir, "n"},
        {Do::Write, "n", "2"}},
       "n=2"},
      {"a folder not yet sent removed with its file, and a file written in its place",
       {{Do::Mkdir, "n"}, {Do::Write, "n/x", "1"}, {Do::Remove, "n/x"}, {Do::Rmdir, "n"}, {Do::Write, "n", "2"}},
       "n=2"},
      {"a name going file, folder, file and folder at once",
       {{Do::Write, "n", "1"},
        {Do::Remove, "n"},
        {Do::Mkdir, "n"},
        {Do::Write, "n/a", "2"},
        {Do::Remove, "n/a"},
        {Do::Rmdir, "n"},
        {Do::Write, "n", "3"},
        {Do::Remove, "n"},
        {Do::Mkdir, "n"},
        {Do::Write, "n/b", "4"}},
       "n/ n/b=4"},
      {"a sent file inside a folder turned into a folder, and back into a file",
       {{Do::Mkdir, "d"},
        {Do::Write, "d/n", "1"},
        {Do::Settle},
        {Do::Remove, "d/n"},
        {Do::Mkdir, "d/n"},
        {Do::Write, "d/n/x", "2"},
        {Do::Remove, "d/n/x"},
        {Do::Rmdir, "d/n"},
        {Do::Write, "d/n", "3"}},
       "d/ d/n=3"},
  };
  return all;
}

class Sequences : public KindFixture, public ::testing::WithParamInterface<std::tuple<Over, std::size_t>> {
 protected:
  int run(const Step& step) {
    const fs::path p = at(step.path);
    switch (step.what) {
      case Do::Write:
        return save(p, step.text);
      case Do::Create:
        return save(p, "", O_WRONLY | O_CREAT);
      case Do::CreateExcl:
        return save(p, "", O_WRONLY | O_CREAT | O_EXCL);
      case Do::Remove:
        return answer(::unlink(p.c_str()));
      case Do::Mkdir:
        return answer(::mkdir(p.c_str(), 0755));
      case Do::Rmdir:
        return answer(::rmdir(p.c_str()));
      case Do::Rename:
        return answer(::rename(p.c_str(), at(step.text).c_str()));
      case Do::Chmod:
        return answer(::chmod(p.c_str(), 0700));
      case Do::List:
        return list(p);
      case Do::Settle:
        settle();
        return 0;
    }
    return EINVAL;
  }
};

// Every step meets its POSIX answer, and the sync leaves the server with
// what the mount shows, whatever order the kinds came in.
TEST_P(Sequences, EndWithTheServerHoldingWhatTheMountShows) {
  const auto [over, index] = GetParam();
  if (!serve(over)) GTEST_SKIP() << "needs the test user (run as root)";
  const Sequence& sequence = sequences()[index];
  mount();
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
    const Step& step = sequence.steps[i];
    const int got = run(step);
    ASSERT_EQ(got, step.answer) << fmt::format("step {}, {} {}: {}", i + 1, verb(step.what), step.path,
                                               std::strerror(got));
  }
  expect_agreement(tree_from(sequence.end));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Sequences,
                         ::testing::Combine(::testing::Values(Over::Http, Over::Sftp),
                                            ::testing::Range<std::size_t>(0, sequences().size())),
                         [](const auto& info) {
                           return over_name(std::get<0>(info.param)) + "_" +
                                  case_name(sequences()[std::get<1>(info.param)].name);
                         });

class OverEither : public KindFixture, public ::testing::WithParamInterface<Over> {};

class GitCheckout : public OverEither {
 protected:
  // Runs git in `cwd` with a configuration of its own only.
  void git(const fs::path& cwd, std::vector<std::string> args) {
    std::vector<std::string> argv{"git",
                                  "-c", "user.name=korvel",
                                  "-c", "user.email=korvel@example.invalid",
                                  "-c", "init.defaultBranch=main",
                                  "-c", "safe.directory=*",
                                  "-c", "gc.auto=0"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ran ran = run_program(argv, cwd);
    ASSERT_EQ(ran.status, 0) << fmt::format("git {}: {}", fmt::join(args, " "), ran.out);
  }
  std::string git_out(const fs::path& cwd, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-c", "safe.directory=*"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ran ran = run_program(argv, cwd);
    EXPECT_EQ(ran.status, 0) << fmt::format("git {}: {}", fmt::join(args, " "), ran.out);
    return ran.out;
  }
};

// The everyday case of a name that changes kind: `x` is a file in one
// branch and a folder in the other.
TEST_P(GitCheckout, GoesBackAndForthWhereAPathIsAFileInOneBranchAndAFolderInTheOther) {
  if (!serve(GetParam())) GTEST_SKIP() << "needs the test user (run as root)";
  if (run_program({"git", "--version"}, std::nullopt).status != 0) GTEST_SKIP() << "needs git";
  mount();
  const fs::path repo = at("repo");
  ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(git(repo, {"init", "-q"}));
  ASSERT_EQ(save(repo / "x", "a file\n"), 0);
  ASSERT_EQ(save(repo / "kept", "in both\n"), 0);
  ASSERT_NO_FATAL_FAILURE(git(repo, {"add", "-A"}));
  ASSERT_NO_FATAL_FAILURE(git(repo, {"commit", "-q", "-m", "x is a file"}));
  ASSERT_NO_FATAL_FAILURE(git(repo, {"checkout", "-q", "-b", "folder"}));
  ASSERT_NO_FATAL_FAILURE(git(repo, {"rm", "-q", "x"}));
  ASSERT_EQ(::mkdir((repo / "x").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(save(repo / "x" / "inner", "in a folder\n"), 0);
  ASSERT_NO_FATAL_FAILURE(git(repo, {"add", "-A"}));
  ASSERT_NO_FATAL_FAILURE(git(repo, {"commit", "-q", "-m", "x is a folder"}));

  // The branch's own commit once the mount has sent it all, as a clone
  // that went up a while ago.
  settle();

  auto content = [](const fs::path& p) { return fs::is_regular_file(p) ? read_file(p) : "(no file)"; };
  auto expect_checked_out = [&](bool folder) {
    if (folder) {
      EXPECT_TRUE(fs::is_directory(repo / "x"));
      EXPECT_EQ(content(repo / "x" / "inner"), "in a folder\n");
    } else {
      EXPECT_EQ(content(repo / "x"), "a file\n");
    }
    EXPECT_EQ(git_out(repo, {"status", "--porcelain"}), "");
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_NO_FATAL_FAILURE(git(repo, {"checkout", "-q", "main"}));
    expect_checked_out(false);
    ASSERT_NO_FATAL_FAILURE(git(repo, {"checkout", "-q", "folder"}));
    expect_checked_out(true);
  }
  ASSERT_NO_FATAL_FAILURE(git(repo, {"checkout", "-q", "main"}));

  // The server holds the clone as the mount shows it, all of it.
  settle();
  const FolderTree mounted = scan_tree(mnt);
  EXPECT_EQ(content(mnt / "repo" / "x"), "a file\n");
  FolderTree server = scan_tree(server_root());
  EXPECT_TRUE(tree_diff(mounted, server).empty()) << "server:" << differences(mounted, server);
  EXPECT_EQ(adapter->engine()->unsent(), 0u);

  stop();
  mount();
  server = scan_tree(server_root());
  const FolderTree again = scan_tree(mnt);
  EXPECT_TRUE(tree_diff(server, again).empty()) << "mount after a restart:" << differences(server, again);
  expect_checked_out(false);
  ASSERT_NO_FATAL_FAILURE(git(repo, {"checkout", "-q", "folder"}));
  expect_checked_out(true);
  settle();
  EXPECT_EQ(content(server_root() / "repo" / "x" / "inner"), "in a folder\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GitCheckout, ::testing::Values(Over::Http, Over::Sftp),
                         [](const auto& info) { return over_name(info.param); });

// Another client changes the server while a removal made here waits to be
// replayed.
class ChangedElsewhere : public OverEither {
 protected:
  void put_on_server(const std::string& rel, const std::string& content) {
    if (GetParam() == Over::Http) return put(rel, content);
    sftp->put(rel, content);
  }

  // Runs `here` on the mount with the replay of what it journals held
  // (over HTTP, at the replay's first request, `method` on `api`), then
  // `there`, the other client's change of the server's folder `root`, and
  // lets the replay go on.
  void while_the_replay_waits(const char* method, const char* api, const std::function<void()>& here,
                              const std::function<void(const fs::path& root)>& there) {
    Pause pause;
    struct Opened {
      Pause& pause;
      ~Opened() { pause.open(); }
    } opened{pause};
    if (GetParam() == Over::Http) {
      server->inject(method, api, Fault{.hold = pause.hook()});
    } else {
      sftp->server().stop_connections();
    }
    ASSERT_NO_FATAL_FAILURE(here());
    if (GetParam() == Over::Http) {
      ASSERT_TRUE(pause.wait_reached());
      server->edit({served("n")}, [&] { there(served("")); });
    } else {
      there(sftp->at(""));
      sftp->server().continue_connections();
    }
  }
};

// A file removed here whose name another client has since given to a folder
// of its own: the removal is done (the file is gone), and that folder stays
// with everything in it.
TEST_P(ChangedElsewhere, AFileRemovedHereLeavesTheFolderThatTookItsName) {
  if (!serve(GetParam())) GTEST_SKIP() << "needs the test user (run as root)";
  put_on_server("n", "seen here");
  put_on_server("kept", "untouched");
  mount();
  struct stat st {};
  ASSERT_EQ(::stat(at("n").c_str(), &st), 0) << std::strerror(errno);
  ASSERT_TRUE(S_ISREG(st.st_mode));

  while_the_replay_waits(
      "HEAD", "/api/files/cat", [&] { ASSERT_EQ(::unlink(at("n").c_str()), 0) << std::strerror(errno); },
      [&](const fs::path& root) {
        fs::remove(root / "n");
        fs::create_directories(root / "n");
        write_file(root / "n" / "inner", "theirs");
      });
  expect_agreement(tree_from("kept=untouched n/ n/inner=theirs"));
}

// The reverse: a folder removed here whose name another client has since
// given to a file.
TEST_P(ChangedElsewhere, AFolderRemovedHereLeavesTheFileThatTookItsName) {
  if (!serve(GetParam())) GTEST_SKIP() << "needs the test user (run as root)";
  put_on_server("n/x", "seen here");
  put_on_server("kept", "untouched");
  mount();
  struct stat st {};
  ASSERT_EQ(::stat(at("n/x").c_str(), &st), 0) << std::strerror(errno);

  while_the_replay_waits(
      "GET", "/api/files/ls",
      [&] {
        ASSERT_EQ(::unlink(at("n/x").c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::rmdir(at("n").c_str()), 0) << std::strerror(errno);
      },
      [&](const fs::path& root) {
        fs::remove_all(root / "n");
        write_file(root / "n", "theirs");
      });
  expect_agreement(tree_from("kept=untouched n=theirs"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangedElsewhere, ::testing::Values(Over::Http, Over::Sftp),
                         [](const auto& info) { return over_name(info.param); });

// Races between threads on one name, each provoked at the adapter's pause
// point in the request that used to lose them.
class OnOneName : public OverEither {};

using BeforeRecord = RunOnceAt<&korvel_linux::adapter::fs::io_hook::set_before_record>;

// An open that empties a file names it, and the file is removed before the
// emptying is journaled (the kernel does not keep the two apart). Neither
// may undo the other: the file stays removed (an open that found it has it
// emptied), and a folder made in its name next is made on the server, where
// the file is gone.
TEST_P(OnOneName, AnEmptyingOpenNamedBeforeItsFileIsRemovedLeavesTheRemoval) {
  if (!serve(GetParam())) GTEST_SKIP() << "needs the test user (run as root)";
  mount();
  ASSERT_EQ(save(at("n"), "sent"), 0);
  settle();
  std::future<int> removal;
  int opened = 0;
  {
    // Before the emptying's record: the removal is given half a second to
    // go through.
    BeforeRecord pause([&](const korvel_core::path::RelPath&) {
      removal = std::async(std::launch::async, [&] { return answer(::unlink(at("n").c_str())); });
      (void)removal.wait_for(500ms);
    });
    opened = save(at("n"), "late", O_WRONLY | O_TRUNC);
  }
  ASSERT_TRUE(removal.valid()) << "the open never reached its pause point";
  EXPECT_EQ(removal.get(), 0);
  // Emptied and written before the removal, or never found.
  EXPECT_TRUE(opened == 0 || opened == ENOENT) << std::strerror(opened);
  EXPECT_FALSE(fs::exists(at("n")));
  const int made = answer(::mkdir(at("n").c_str(), 0755));
  ASSERT_EQ(made, 0) << std::strerror(made);
  expect_agreement(tree_from("n/"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnOneName, ::testing::Values(Over::Http, Over::Sftp),
                         [](const auto& info) { return over_name(info.param); });

class KindChange : public KindFixture {};

// A file written where a folder was removed waits for that removal only:
// an upload elsewhere that the server holds up does not hold it up too.
TEST_F(KindChange, AFileMadeWhereAFolderWasRemovedWaitsForNoUnrelatedUpload) {
  ASSERT_TRUE(serve(Over::Http));
  mount();
  ASSERT_EQ(::mkdir(at("n").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(save(at("n/x"), "1"), 0);
  settle();

  Pause pause;
  struct Opened {
    Pause& pause;
    ~Opened() { pause.open(); }
  } opened{pause};
  server->inject("POST", "/api/files/cat", Fault{.hold = pause.hook()});
  ASSERT_EQ(save(at("other"), "elsewhere"), 0);
  ASSERT_TRUE(pause.wait_reached());

  ASSERT_EQ(::unlink(at("n/x").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rmdir(at("n").c_str()), 0) << std::strerror(errno);
  const int written = save(at("n"), "a-file-now");
  ASSERT_EQ(written, 0) << std::strerror(written);
  // The unrelated upload is still where the server holds it.
  EXPECT_FALSE(fs::exists(served("other")));
  // The folder's removal went first.
  EXPECT_FALSE(fs::is_directory(served("n")));
  pause.open();
  expect_agreement(tree_from("n=a-file-now other=elsewhere"));
}

// An open whose fetch is under way while its file is removed and a folder
// made in its name answers as an open a moment later would (no such file,
// or a folder), never with the fetch's failure on meeting the folder.
TEST_F(KindChange, AnOpenFetchingAFileThatBecomesAFolderAnswersAsAMomentLater) {
  ASSERT_TRUE(serve(Over::Http));
  put("n", "seen here");
  mount();
  struct stat st {};
  ASSERT_EQ(::stat(at("n").c_str(), &st), 0) << std::strerror(errno);
  ASSERT_TRUE(S_ISREG(st.st_mode));

  Pause pause;
  struct Opened {
    Pause& pause;
    ~Opened() { pause.open(); }
  } opened{pause};
  server->inject("GET", "/api/files/cat", Fault{.hold = pause.hook()});
  auto opening = std::async(std::launch::async, [&] {
    const int fd = ::open(at("n").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
  ASSERT_TRUE(pause.wait_reached());
  ASSERT_EQ(::unlink(at("n").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(at("n").c_str(), 0755), 0) << std::strerror(errno);
  pause.open();
  const int got = opening.get();
  EXPECT_TRUE(got == 0 || got == ENOENT || got == EISDIR) << std::strerror(got);
  expect_agreement(tree_from("n/"));
}

}  // namespace
}  // namespace korvel_test

