// A real mount over a real sshd, driven with ordinary tools as a user works
// on it: many files made at once and then read back through the folders'
// listings while their uploads are still landing.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korvel_core/remote/remote.hpp"
#include "support/eventually.hpp"
#include "support/mount_fixture.hpp"
#include "support/sftp_backend.hpp"
#include "support/test_user.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MountedOverSftp : public MountFixture {
 protected:
  void SetUp() override {
    if (!test_user()) GTEST_SKIP() << "needs the test user (run as root)";
    sftp.emplace();
    remote = std::make_shared<const korvel_core::remote::Remote>(korvel_core::remote::Remote::Backend(sftp->sftp()));
  }
  // The mount goes before the sshd it talks to.
  void TearDown() override { stop(); }

  std::optional<SftpBackend> sftp;
};

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// An archive unpacked into the mount and searched right away: every file
// was written and closed before the search began, so the search lists and
// reads every one, although the folders are listed while the files' uploads
// land in them. Twice, into new folders, as a user would go on.
TEST_F(MountedOverSftp, AnArchiveUnpackedAndSearchedAtOnceShowsEveryFile) {
  constexpr int folders = 4;
  constexpr int per_folder = 300;
  const fs::path source = dir / "source";
  std::set<std::string> files;
  for (int d = 0; d < folders; ++d) {
    for (int f = 0; f < per_folder; ++f) {
      const std::string rel = fmt::format("pkg/d{}/f{:03}.txt", d, f);
      fs::create_directories((source / rel).parent_path());
      write_file(source / rel, fmt::format("line one\nneedle in {}\n", rel));
      files.insert(rel);
    }
  }
  const fs::path archive = dir / "pkg.tar.gz";
  auto packed = run_program({"tar", "czf", archive.string(), "pkg"}, source);
  ASSERT_EQ(packed.status, 0) << packed.out;

  mount();
  for (const std::string round : {"first", "second"}) {
    SCOPED_TRACE(round);
    fs::create_directories(at(round));
    auto ran = run_program({"sh", "-c", "tar --no-same-owner -xzf \"$0\" && grep -rl needle pkg", archive.string()},
                           at(round));
    ASSERT_EQ(ran.status, 0) << ran.out;
    const auto found = lines_of(ran.out);
    std::vector<std::string> missing;
    std::set_difference(files.begin(), files.end(), found.begin(), found.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << files.size() << " files not found, such as "
                                 << missing.front();
    EXPECT_EQ(found.size(), files.size());
  }
  // What the mount showed is what the server holds once the uploads are in.
  for (const std::string round : {"first", "second"}) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(eventually(
        [&] {
          return std::all_of(files.begin(), files.end(),
                             [&](const std::string& rel) { return sftp->exists(round + "/" + rel); });
        },
        120s))
        << "not every file reached the server";
    EXPECT_EQ(sftp->read(round + "/pkg/d3/f299.txt"), "line one\nneedle in pkg/d3/f299.txt\n");
  }
}

}  // namespace
}  // namespace korvel_test
